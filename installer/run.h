#ifndef MX_INSTALLER_RUN_H
#define MX_INSTALLER_RUN_H
// The record of one installer run: what the driver and the temporary directory work with,
// formed before anything is made. A plain record, so that neither includes the other.
#include "installer/payload.h"
#include "installer/report.h"
#include "installer/space.h"

namespace installer {

struct Run {
    char start[kLine];
    char *existing = nullptr;  // heap copy, kept for the whole run
    char *dest = nullptr;      // heap copy; none in graphical mode
    bool upgrade = false, links = false;
    Line base;  // the temporary base, absolute and without symbolic links
    Line tmpdir, mivo, mx, extract, handover, version, bin, config;
    Member member[2];
    SpaceNeed need;  // what unpacking and extracting write into the base
};

}  // namespace installer

#endif
