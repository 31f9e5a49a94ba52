#ifndef MX_UTILS_MIVO_BACKEND_H
#define MX_UTILS_MIVO_BACKEND_H
// The backend of a run, as the root's walker and the entry handlers call it: the disk, or
// in list mode the model. Both are final classes with the same calls (mivo_disk.h), so
// each call here is a direct one, inlined, behind one branch that never changes during a
// run: no callback, and nothing that costs extraction a measurable time.
#include "utils/mivo_disk.h"
#include "utils/mivo_model.h"

namespace mivo {

struct Backend {
    Disk disk;
    Model *model = nullptr;  // list mode: the model instead of the disk

#define MIVO_BACKEND_CALL(name)                                                                    \
    template <class... A>                                                                          \
    auto name(A... a)                                                                              \
    {                                                                                              \
        return model ? model->name(a...) : disk.name(a...);                                        \
    }
    MIVO_BACKEND_CALL(openDir)
    MIVO_BACKEND_CALL(mkdirAt)
    MIVO_BACKEND_CALL(statAt)
    MIVO_BACKEND_CALL(openAt)
    MIVO_BACKEND_CALL(accessAt)
    MIVO_BACKEND_CALL(linkAt)
    MIVO_BACKEND_CALL(symlinkAt)
    MIVO_BACKEND_CALL(unlinkAt)
    MIVO_BACKEND_CALL(renameAt)
    MIVO_BACKEND_CALL(fchmod)
    MIVO_BACKEND_CALL(fstat)
    MIVO_BACKEND_CALL(write)
    MIVO_BACKEND_CALL(close)
    MIVO_BACKEND_CALL(limit)
    MIVO_BACKEND_CALL(number)
    MIVO_BACKEND_CALL(sameBytes)
    MIVO_BACKEND_CALL(sameEnd)
    MIVO_BACKEND_CALL(fileDone)
#undef MIVO_BACKEND_CALL
};

}  // namespace mivo

#endif
