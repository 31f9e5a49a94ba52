#ifndef MX_PACK_RING_H
#define MX_PACK_RING_H
// The writer's ring of blocks between the thread that fills them and the thread that
// writes them out, in order. It knows nothing of what a block holds: the filler acquires
// an empty block, fills it and submits it; the consumer takes each one, and releases it
// with the error its write met, the first of which the ring keeps.
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace mivopack {

template <typename Block, size_t N>
class BlockRing {
  public:
    // The filler's: the block to fill next, waiting until the consumer has released it.
    // The block holds whatever it held when it was last released; emptying it is the
    // filler's affair.
    Block &acquire()
    {
        std::unique_lock<std::mutex> lock(m_);
        released_.wait(lock, [this] { return submitted_ - done_ < N; });
        return blocks_[submitted_ % N];
    }

    // The filler's: hands the block acquired last to the consumer.
    void submit()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            submitted_++;
        }
        submittedCv_.notify_one();
    }

    // The filler's: no more blocks come. Waits until the consumer has released every one,
    // and returns the first error it met, 0 when none.
    int close()
    {
        std::unique_lock<std::mutex> lock(m_);
        closed_ = true;
        submittedCv_.notify_one();
        released_.wait(lock, [this] { return done_ == submitted_; });
        return error();
    }

    // The consumer's: the next submitted block, waiting for one; null once the ring is
    // closed and every block taken.
    Block *take()
    {
        std::unique_lock<std::mutex> lock(m_);
        submittedCv_.wait(lock, [this] { return taken_ < submitted_ || closed_; });
        if (taken_ == submitted_)
            return nullptr;
        return &blocks_[taken_++ % N];
    }

    // The consumer's: the block taken last is done with; err is 0 or the errno its write
    // met, kept when it is the first.
    void release(int err)
    {
        if (err && !error())
            error_.store(err, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(m_);
            done_++;
        }
        released_.notify_one();
    }

    // Either side's: the first error released, 0 before. A glance that needs no lock.
    int error() const { return error_.load(std::memory_order_relaxed); }

  private:
    // The blocks: the filler owns those from submitted_ on (the one it fills), the
    // consumer those from done_ to submitted_. Which is whose is read under m_.
    Block blocks_[N];
    std::mutex m_;
    uint64_t submitted_ = 0;               // guarded by m_; written by the filler
    uint64_t taken_ = 0;                   // guarded by m_; written by the consumer
    uint64_t done_ = 0;                    // guarded by m_; written by the consumer
    bool closed_ = false;                  // guarded by m_; written by the filler
    std::condition_variable submittedCv_;  // the filler signals a block or the close
    std::condition_variable released_;     // the consumer signals a released block
    // Written by the consumer only, before the release that publishes it; atomic so that
    // the filler may look without the lock.
    std::atomic<int> error_{0};
};

}  // namespace mivopack

#endif
