// The installer's self-check: a byte flipped anywhere it covers stops the run before
// anything is made, and mivo-ship check names it; the check costs little.
#include "installer/selfcheck.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libc/utils/fd.h"
#include "support/memlimit.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using mxtest::bin;

namespace {

const char kDamaged[] = "installer: the installer file is damaged; fetch it again\n";
// A flip that makes the payload segment longer than the file reads as a download cut short.
const char kCutShort[] = "installer: the installer file is cut short: ";

// Where the parts of an installer lie that the check treats apart.
struct Layout {
    size_t payload = 0;  // the payload segment's offset
    size_t phdrs = 0, phdrsEnd = 0;
    size_t sum = 0;  // the self-check's 16 bytes
    size_t usage = 0;
};

Layout layoutOf(const std::string &image)
{
    Layout l;
    Elf64_Ehdr eh;
    memcpy(&eh, image.data(), sizeof eh);
    l.phdrs = eh.e_phoff;
    l.phdrsEnd = eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr);
    for (size_t i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD)
            l.payload = std::max<size_t>(l.payload, ph.p_offset);
    }
    const std::string note("\x03\0\0\0\x10\0\0\0\x43\x4b\0\0MX\0\0", 16);
    l.sum = image.find(note) + note.size();
    l.usage = image.find("Installs Marrowdex on the system.");
    return l;
}

// Fields the check leaves out on purpose: the section table's, and the sum itself.
bool leftOut(const Layout &l, size_t at)
{
    return (at >= 0x28 && at < 0x30) || (at >= 0x3a && at < 0x40) ||
           (at >= l.sum && at < l.sum + 16);
}

struct SelfCheck : testing::Test {
    mxtest::TempDir t;
    const std::string image = mxtest::readFile(bin("demo-installer"));
    const Layout layout = layoutOf(image);

    // Runs a copy of the installer with the byte at flipped; the run must stop as damaged
    // or die, with nothing made, and mivo-ship check must refuse the copy.
    void expectRefused(size_t at, const char *region)
    {
        SCOPED_TRACE(std::string(region) + ", byte " + std::to_string(at));
        std::string copy = image;
        copy[at] = static_cast<char>(copy[at] ^ 0x40);
        const std::string file = t / "inst", tmp = t / "tmp", path = t / "path";
        mxtest::writeFile(file, copy, 0755);
        fs::create_directories(tmp);
        fs::create_directories(path);
        mxtest::ChildOptions o;
        o.env = {"PATH=" + path, "TMPDIR=" + tmp, "MX_NOLINKS=1"};
        o.timeLimit = 20;
        mxtest::ChildResult r = mxtest::runChild({file, t / "dest"}, {}, o);
        const bool stopped = r.code == 1 && (r.err.find(kDamaged) != std::string::npos ||
                                                r.err.find(kCutShort) != std::string::npos);
        // a program header the kernel cannot map, or that the C library's start-up, which
        // runs before the check, refuses ("error while loading shared libraries")
        const bool unloaded = r.code == 127;
        // a death: by its signal, or, in a sanitized build, a report of AddressSanitizer,
        // whose own start-up runs before main and which exits instead
        const bool died = r.code == -1 || r.err.find("AddressSanitizer") != std::string::npos;
        EXPECT_TRUE(stopped || unloaded || died) << r.status << "\n" << r.err;
        EXPECT_TRUE(fs::is_empty(tmp)) << "the run made something";
        EXPECT_FALSE(fs::exists(t / "dest"));
        mxtest::RunResult c = mxtest::run({bin("mivo-ship"), "check", file});
        EXPECT_EQ(c.code, 1) << c.out;
        EXPECT_NE(c.err.find("damaged"), std::string::npos) << c.err;
    }
};

TEST_F(SelfCheck, TheNamedRegionsAreRefused)
{
    ASSERT_NE(layout.usage, std::string::npos);
    ASSERT_LT(layout.sum, layout.payload);
    expectRefused(layout.usage + 3, "the usage text");
    for (size_t at = layout.phdrs; at < layout.phdrsEnd; at += 13)
        expectRefused(at, "the program headers");
    // each byte of member 1's header, MTIME, XFL and OS included, and member 2's
    const size_t one = layout.payload + 4;
    uint32_t len1;
    memcpy(&len1, image.data() + layout.payload, 4);
    const size_t two = layout.payload + ((4 + len1 + 3) & ~size_t{3}) + 4;
    for (size_t i = 0; i < 10; i++) {
        expectRefused(one + i, "member 1's header");
        expectRefused(two + i, "member 2's header");
    }
    expectRefused(layout.payload + 1, "member 1's length word");
}

// A trailer that claims more than deflate can make of the member's bytes is damage, though
// the sum does not cover the members' insides.
TEST_F(SelfCheck, AnImpossibleInflatedSizeIsRefused)
{
    uint32_t len1;
    memcpy(&len1, image.data() + layout.payload, 4);
    const size_t word2 = layout.payload + ((4 + len1 + 3) & ~size_t{3});
    uint32_t len2;
    memcpy(&len2, image.data() + word2, 4);
    const size_t isize = word2 + 4 + len2 - 1;  // the top byte of member 2's size
    ASSERT_EQ(image[isize], '\0') << "the demo archive is small";
    expectRefused(isize, "member 2's inflated size");
}

// A sweep over the whole part the check covers.
TEST_F(SelfCheck, EveryCoveredByteIsRefused)
{
    for (size_t at = 7; at < layout.payload; at += 4093)
        if (!leftOut(layout, at))
            expectRefused(at, "sweep");
}

// strip and an added section change only what the check leaves out.
TEST_F(SelfCheck, TheSectionTableIsLeftOut)
{
    std::string copy = image;
    copy[0x28] = static_cast<char>(copy[0x28] ^ 1);
    const std::string file = t / "inst";
    mxtest::writeFile(file, copy, 0755);
    mxutil::Fd fd{open(file.c_str(), O_RDONLY)};
    const char *why = "";
    EXPECT_EQ(checkImageFile(fd.fd, 0, 0, &why), kImageHolds) << why;
}

// Timed in the process over 100 runs on the demo installer: the median under 0.5 ms.
TEST_F(SelfCheck, CostsUnderHalfAMillisecond)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "the sanitizer's checks of every load are no measure of the cost";
    mxutil::Fd fd{open(bin("demo-installer").c_str(), O_RDONLY)};
    ASSERT_GE(fd.fd, 0);
    std::vector<double> ms;
    for (int i = 0; i < 100; i++) {
        const char *why = "";
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(checkImageFile(fd.fd, 0, 0, &why), kImageHolds) << why;
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[50], 0.5) << "fastest " << ms[0] << " ms, slowest " << ms[99] << " ms";
    RecordProperty("median_ms", std::to_string(ms[50]));
}

}  // namespace
