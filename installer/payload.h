#ifndef MX_INSTALLER_PAYLOAD_H
#define MX_INSTALLER_PAYLOAD_H
// The payload mivo-ship placed in the installer's image: two members, each a 32-bit
// little-endian length word followed by one gzip member of that many bytes, each word
// 4-byte aligned. Member 1 is the extractor program, member 2 the product's archive.
#include <cstdint>

namespace installer {

// One member of the payload, once its length word has been checked.
struct Member {
    const unsigned char *data;
    uint32_t len;
};

// Stops the run when the installer file is shorter than the payload needs (an interrupted
// download), then when its self-check fails (selfcheck.h): both read the file before any
// byte of the payload is read. Without a way to find the file, it says that it skips them.
void checkImage();

// Checks that each length word, and the word after it, lies inside the payload, that the
// members fill it exactly and each begins as the build writes a member, and fills m;
// stops the run as damaged otherwise.
void checkPayload(Member (&m)[2]);

}  // namespace installer

// Writes the member at data (len compressed bytes) as dir/name.zz, inflates that into
// dir/name and removes the compressed file; returns smartUnlink's result for it. Any
// failure to create, write or read either file ends the process with status 1, so a
// file that exists on return is complete.
int unpack_member(const char *name, const unsigned char *data, int len, const char *dir);

#endif
