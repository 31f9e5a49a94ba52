// The installer, run end to end. Most tests run test-installer, built for a small product
// whose mx records every call (arguments, working directory, environment) in the file
// named by MXTEST_LOG; the demo product's own installer is run once at the end. Each run
// gets a fresh TMPDIR and an environment built from scratch, so nothing of the test
// process (DISPLAY, MX_NOLINKS, ...) leaks into it.
#include "installer/extractor.h"
#include "mx_version.h"
#include "support/child.h"
#include "support/inchild.h"
#include "support/installerrun.h"
#include "support/memlimit.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using mxtest::announced;
using mxtest::bin;
using mxtest::entries;
using mxtest::readFile;
using mxtest::TempDir;
using mxtest::writeFile;

namespace {

// What the installer prints for a usage error, built from the one copy of its text.
std::string usageText(const std::string &program)
{
    char text[2048];
    snprintf(text, sizeof text, kInstallerUsage, kDefaultDestination);
    return "usage: " + program + " [-u || <directory>]\n" + text;
}

using Out = mxtest::ChildResult;

// Runs argv in dir with exactly env and nothing on standard input; see runChild for prep.
mxtest::ChildOptions launched(const std::vector<std::string> &env, const std::string &dir,
    const std::function<std::string()> &prep = {})
{
    return {.timeLimit = 0, .dir = dir, .env = env, .exactEnv = true, .prep = prep};
}

// One call of the recording mx.
struct Call {
    std::vector<std::string> argv;
    std::string self, cwd;
    std::map<std::string, std::optional<std::string>> env;
};

std::vector<Call> readCalls(const std::string &log)
{
    std::vector<Call> calls;
    std::string text = readFile(log);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("argv", 0) == 0) {
            calls.emplace_back();
            static const std::regex word("<([^>]*)>");
            for (std::sregex_iterator i(line.begin(), line.end(), word), end; i != end; ++i)
                calls.back().argv.push_back((*i)[1]);
        } else if (calls.empty()) {
            continue;
        } else if (line.rfind("self ", 0) == 0) {
            calls.back().self = line.substr(5);
        } else if (line.rfind("cwd ", 0) == 0) {
            calls.back().cwd = line.substr(4);
        } else if (line.rfind("env ", 0) == 0) {
            size_t eq = line.find('=');
            calls.back().env[line.substr(4, eq - 4)] = line.substr(eq + 1);
        } else if (line.rfind("unset ", 0) == 0) {
            calls.back().env[line.substr(6)] = std::nullopt;
        }
    }
    return calls;
}

using Args = std::vector<std::string>;

std::string realDir(const std::string &p) { return fs::canonical(p).string(); }

// A run of test-installer, whose calls of mx are read back from the log.
struct Installer : mxtest::InstallerRun {
    std::vector<Call> calls;

    Out run(const Args &args, const std::vector<std::string> &extra = {},
        const std::function<std::string()> &prep = {},
        const std::string &program = "test-installer")
    {
        Args argv = {program[0] == '/' ? program : bin(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::remove(log);
        Out r = mxtest::runChild(argv, {}, launched(env(extra), start, prep));
        calls = fs::exists(log) ? readCalls(log) : std::vector<Call>{};
        return r;
    }

    // The hand-over: the last call of the product's mx.
    const Call &handover() const { return calls.back(); }
};

// Where mx_payload lies in an installer's file: its offset and size; size 0 when the
// section is missing, offset 1 when it is not 4-byte aligned. The payload is the whole of
// its section, found by name, since a stripped program has no symbols.
struct Place {
    size_t offset = 0, size = 0;
};

Place payloadPlace(const std::string &img)
{
    auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
    if (img.size() < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0)
        return {};
    auto *sh = reinterpret_cast<const Elf64_Shdr *>(img.data() + eh->e_shoff);
    const char *names = img.data() + sh[eh->e_shstrndx].sh_offset;
    for (int i = 0; i < eh->e_shnum; i++) {
        if (strcmp(names + sh[i].sh_name, ".mx_payload") != 0)
            continue;
        if (sh[i].sh_addr % 4 != 0)
            return {1, 0};
        return {sh[i].sh_offset, sh[i].sh_size};
    }
    return {};
}

// Reads an installer's payload back from its ELF image: the bytes of mx_payload.
std::string payloadOf(const std::string &program)
{
    std::string img = readFile(program);
    Place p = payloadPlace(img);
    if (p.offset == 1)
        return "unaligned";
    return img.substr(p.offset, p.size);
}

// The names of the ELF sections of a program.
std::vector<std::string> sectionNames(const std::string &program)
{
    std::string img = readFile(program);
    auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
    if (img.size() < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0)
        return {};
    auto *sh = reinterpret_cast<const Elf64_Shdr *>(img.data() + eh->e_shoff);
    const char *names = img.data() + sh[eh->e_shstrndx].sh_offset;
    std::vector<std::string> out;
    for (int i = 0; i < eh->e_shnum; i++)
        out.push_back(names + sh[i].sh_name);
    return out;
}

uint32_t le32(const std::string &s, size_t at)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Inflates one gzip member; consumed tells how many input bytes it took.
std::string gunzip(const std::string &member, size_t &consumed)
{
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    consumed = rc == Z_STREAM_END ? member.size() - z.avail_in : 0;
    inflateEnd(&z);
    return out;
}

TEST(installerImage, TwoAlignedGzipMembersThatTheBuildReproduces)
{
    const std::string payload = payloadOf(bin("test-installer"));
    ASSERT_GT(payload.size(), 8u) << "no mx_payload symbol, or unaligned: " << payload;

    const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    size_t at = 0;
    std::string members[2], inflated[2];
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("member " + std::to_string(i + 1));
        ASSERT_EQ(at % 4, 0u);
        uint32_t len = le32(payload, at);
        ASSERT_LE(at + 4 + len, payload.size());
        members[i] = payload.substr(at, 4 + len);
        EXPECT_EQ(members[i].substr(4, 10), header);
        size_t consumed = 0;
        inflated[i] = gunzip(members[i].substr(4), consumed);
        EXPECT_EQ(consumed, len) << "the member must end exactly at its length";
        at += 4 + len;
        for (; i == 0 && at % 4; at++)
            EXPECT_EQ(payload[at], '\0') << "padding";
    }
    EXPECT_EQ(at, payload.size()) << "nothing follows member 2";
    EXPECT_EQ(inflated[0], readFile(bin("mivo")));
    EXPECT_EQ(inflated[1].substr(0, 10), "MIVO vm1.4");

    // The same tree packed again elsewhere, with other time stamps, gives the same bytes.
    TempDir t;
    fs::copy(std::string(MX_SOURCE_DIR) + "/tests/installer/product", t.path,
        fs::copy_options::recursive);
    auto later = fs::file_time_type::clock::now() + std::chrono::hours(5);
    for (auto &e : fs::recursive_directory_iterator(t.path))
        fs::last_write_time(e.path(), later);
    mxtest::RunResult pack = mxtest::run({bin("mivo-pack"), "marrowdex"}, "", t.path);
    ASSERT_EQ(pack.code, 0) << pack.err;
    EXPECT_EQ(inflated[1], pack.out);
    // mivo-ship, as the build calls it, makes the same installer of the copy.
    mxtest::RunResult ship = mxtest::run({bin("mivo-ship"), "make", t.path, t / "again"});
    ASSERT_EQ(ship.code, 0) << ship.err;
    EXPECT_TRUE(readFile(t / "again") == readFile(bin("test-installer")));
}

// Each shipped program names its version and architecture in its image, for strings(1):
// the installer, and mivo, which the installer carries byte for byte.
TEST(installerImage, EveryShippedProgramNamesItsBuild)
{
    for (const char *program : {"installer", "mivo", "mivo-pack"})
        EXPECT_NE(
            readFile(bin(program)).find("Marrowdex installer " MX_VERSION " for Linux " MX_ARCH),
            std::string::npos)
            << program;
}

// The members are compressed harder than zlib can: smaller than zlib's best level gives,
// while the installer still inflates them with zlib (TwoAlignedGzipMembers...).
TEST(installerImage, MembersAreSmallerThanZlibsBest)
{
    const std::string mivo = readFile(bin("mivo"));
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string best(deflateBound(&z, mivo.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(mivo.data()));
    z.avail_in = static_cast<uInt>(mivo.size());
    z.next_out = reinterpret_cast<Bytef *>(best.data());
    z.avail_out = static_cast<uInt>(best.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    best.resize(z.total_out);
    deflateEnd(&z);
    const std::string member = payloadOf(bin("installer"));
    ASSERT_GT(member.size(), 4u);
    EXPECT_LT(le32(member, 0), best.size() * 0.98) << "zlib -9 gives " << best.size();
}

// What ships carries neither debug information nor a symbol table, so that the first
// member, which is mivo byte for byte, and the program part of the installer stay within
// their budget. A build that does not strip (MX_STRIP off, as in a Debug build) keeps them.
TEST(installerImage, ShippedProgramsCarryNoDebugInformation)
{
    if (!MX_STRIPPED)
        GTEST_SKIP() << "this build keeps the symbols and debug information (MX_STRIP is off)";
    for (const char *program : {"mivo", "mivo-pack", "installer", "test-installer"}) {
        SCOPED_TRACE(program);
        for (const std::string &name : sectionNames(bin(program))) {
            EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
            EXPECT_NE(name, ".symtab");
        }
    }
    // What a download costs besides the product: the installer without its second member,
    // and the first member compressed.
    const std::string img = readFile(bin("installer"));
    const std::string payload = payloadOf(bin("installer"));
    ASSERT_GT(payload.size(), 8u);
    const size_t member1 = le32(payload, 0);
    const size_t at2 = (4 + member1 + 3) / 4 * 4;
    ASSERT_LT(at2 + 4, payload.size());
    EXPECT_LE(img.size() - (4 + le32(payload, at2)), 1200u * 1000) << "the program part";
    EXPECT_LE(member1, 380u * 1000) << "member 1, compressed";
}

// The payload is the last of what the loader maps, read-only: a file cut short anywhere in
// it still loads, and everything the program needs before main lies before it.
TEST(installerImage, ThePayloadIsTheLastLoadedBytes)
{
    const std::string img = readFile(bin("test-installer"));
    const Place p = payloadPlace(img);
    ASSERT_GT(p.size, 0u);
    auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
    auto *ph = reinterpret_cast<const Elf64_Phdr *>(img.data() + eh->e_phoff);
    size_t lastEnd = 0;
    const Elf64_Phdr *holder = nullptr;
    for (int i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        lastEnd = std::max<size_t>(lastEnd, ph[i].p_offset + ph[i].p_filesz);
        if (p.offset >= ph[i].p_offset && p.offset < ph[i].p_offset + ph[i].p_filesz)
            holder = &ph[i];
    }
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(p.offset + p.size, lastEnd) << "nothing loaded follows the payload";
    EXPECT_EQ(holder->p_flags & PF_W, 0u) << "the payload's segment is read-only";
    EXPECT_EQ(holder->p_filesz, holder->p_memsz) << "no bss after the payload";
    EXPECT_GE(p.offset, holder->p_offset) << "the segment holds the payload only";
    EXPECT_LT(p.offset - holder->p_offset, 4096u);
}

// unpack_member on its own, through the probe that links the installer's source.
struct Unpack {
    std::string what;
    std::string zz;      // compressed member of mivo.exe, or "" for a good one
    std::string exists;  // a file made beforehand in the directory
    rlim_t fsize;        // file size limit, 0 for none
    bool unreadable;     // run with umask 0777, as nobody when root
    std::string report;  // the expected diagnostic, %D standing for the directory
};

// The gzip member that mx-gzmember makes of data, without the length word ahead of it.
std::string gzipOf(const std::string &data)
{
    TempDir t;
    writeFile(t / "in", data);
    auto r = mxtest::run({bin("mx-gzmember"), t / "in", t / "out"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string member = readFile(t / "out");
    return member.size() < 4 ? "" : member.substr(4);
}

TEST(unpackMember, EveryFailureStopsWithItsReportAndTheSecondMemberIsNotTouched)
{
    const std::string big(200000, 'x');
    const std::string good = gzipOf(big);
    const std::string incompressible = gzipOf(mxtest::noise(200000));
    std::string badCrc = good;
    badCrc[badCrc.size() - 6] ^= 1;
    std::string damagedData = good;  // a block type that does not exist: zlib's data error
    damagedData[10] = static_cast<char>(damagedData[10] | 6);
    const Unpack cases[] = {
        {"compressed name exists", "", "mivo.exe.zz", 0, false,
            "extractor:421: %D/mivo.exe.zz: File exists\n"},
        {"final name exists", "", "mivo.exe", 0, false,
            "extractor:433: %D/mivo.exe: File exists\n"},
        {"compressed write fails", incompressible, "", 100000, false,
            "extractor:426: %D/mivo.exe.zz: File too large\n"},
        {"final write fails", "", "", 100000, false,
            "extractor:436: %D/mivo.exe: File too large\n"},
        {"unreadable compressed file", "", "", 0, true,
            "extractor:431: %D/mivo.exe.zz: Permission denied\n"},
        {"damaged check value", badCrc, "", 0, false,
            "extractor:439: %D/mivo.exe: Input/output error\n"},
        {"cut short", good.substr(0, good.size() / 2), "", 0, false,
            "extractor:439: %D/mivo.exe: Input/output error\n"},
        {"not gzip at all", big, "", 0, false, "extractor:439: %D/mivo.exe: Input/output error\n"},
        {"damaged compressed data", damagedData, "", 0, false,
            "extractor:439: %D/mivo.exe: Input/output error\n"},
    };
    // Root reads a file of mode 0 anyway, so as root the probe runs as nobody from a copy
    // that nobody can reach.
    std::string probe = bin("mx-unpack-probe");
    std::optional<mxtest::NobodyCopies> copy;
    if (mxtest::isRoot()) {
        copy.emplace(std::vector<std::string>{"mx-unpack-probe"});
        if (!copy->why.empty())
            GTEST_SKIP() << copy->why;
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool nobody = c.unreadable && copy;
        TempDir t;
        std::string dir = t / "d";
        fs::create_directory(dir);
        writeFile(t / "m1", c.zz.empty() ? good : c.zz);
        writeFile(t / "m2", good);
        if (!c.exists.empty())
            writeFile(dir + "/" + c.exists, "");
        if (nobody) {
            ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        }
        const std::string program = nobody ? (*copy)("mx-unpack-probe") : probe;
        Out r = mxtest::runChild({program, dir, "mivo.exe", t / "m1", "mivoball", t / "m2"}, {},
            launched({}, t.path, [&]() -> std::string {
                if (c.fsize) {
                    signal(SIGXFSZ, SIG_IGN);
                    rlimit lim{c.fsize, c.fsize};
                    setrlimit(RLIMIT_FSIZE, &lim);
                }
                if (c.unreadable)
                    umask(0777);
                if (nobody) {
                    if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
                        return "no nobody";
                }
                return "";
            }));
        std::string want = std::regex_replace(c.report, std::regex("%D"), dir);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(r.out, "") << "no member may report success";
        EXPECT_FALSE(fs::exists(dir + "/mivoball"));
        EXPECT_FALSE(fs::exists(dir + "/mivoball.zz"));
    }
}

// A gzip member of n bytes that do not compress, made quickly with stored blocks.
std::string storedMember(size_t n)
{
    std::string data = mxtest::noise(n, 7);
    z_stream z{};
    deflateInit2(&z, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, n), '\0');
    z.next_in = reinterpret_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Running out of memory while inflating is not damage: the report says so. The probe runs
// under address space limits rising from below what it needs to start to what it needs
// to finish; the inflation's allocations fail somewhere between.
TEST(unpackMember, OutOfMemoryIsNoDamage)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
    TempDir t;
    writeFile(t / "m", gzipOf(std::string(200000, 'x')));
    int outOfMemory = 0;
    for (rlim_t limit = 256 << 10;; limit += 16 << 10) {
        ASSERT_LT(limit, rlim_t{256} << 20) << "the probe never succeeded";
        const std::string dir = t / ("d" + std::to_string(limit));
        fs::create_directory(dir);
        Out r = mxtest::runChild(
            {bin("mx-unpack-probe"), dir, "mivo.exe", t / "m"}, {}, launched({}, t.path, [limit] {
                rlimit lim{limit, limit};
                setrlimit(RLIMIT_AS, &lim);
                return std::string();
            }));
        if (r.out == "mivo.exe: 0\n")
            break;
        EXPECT_EQ(r.err.find("Input/output error"), std::string::npos) << limit << ": " << r.err;
        outOfMemory += r.err == "extractor:439: " + dir + "/mivo.exe: Cannot allocate memory\n";
    }
    EXPECT_GT(outOfMemory, 0) << "no limit let the probe start and not inflate";
}

TEST(unpackMember, PeakMemoryDoesNotGrowWithTheMember)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP()
            << "AddressSanitizer's own bookkeeping grows with the memory a program touches";
    long peak[2];
    const size_t sizes[2] = {1 << 20, 32 << 20};
    for (int i = 0; i < 2; i++) {
        TempDir t;
        writeFile(t / "m", storedMember(sizes[i]));
        Out r = mxtest::runChild(
            {bin("mx-unpack-probe"), t.path, "mivoball", t / "m"}, {}, launched({}, t.path));
        ASSERT_EQ(r.out, "mivoball: 0\n") << r.err;
        peak[i] = r.peakKiB;
    }
    EXPECT_LT(peak[1] - peak[0], 4096)
        << "peak " << peak[0] << " KiB for 1 MiB, " << peak[1] << " KiB for 32 MiB";
}

TEST_F(Installer, GraphicalModeWithoutArgumentsSetsTheEnvironmentAndCleansUp)
{
    Out r = run({});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string dir = announced(r.err);
    unsigned pid = 0;
    ASSERT_EQ(sscanf(dir.c_str(), (tmp + "/mxsetup%u").c_str(), &pid), 1) << r.err;
    EXPECT_EQ(dir, tmp + "/mxsetup" + std::to_string(pid));
    EXPECT_NE(r.err.find("Cleaning up temp files in mxsetup" + std::to_string(pid) + " ...\n"),
        std::string::npos);
    EXPECT_TRUE(entries(tmp).empty()) << "temporary directory left behind";

    ASSERT_EQ(calls.size(), 1u)
        << "no existing installation is asked: mx is not on the caller's PATH";
    const Call &c = handover();
    EXPECT_EQ(c.argv, Args{"installtool"});
    EXPECT_EQ(c.self, dir + "/marrowdex");
    EXPECT_EQ(c.cwd, start);
    EXPECT_EQ(c.env.at("PATH"), dir + ":" + dir + "/marrowdex:" + path);
    EXPECT_EQ(c.env.at("_MX_ITOOL_OPATH"), path);
    EXPECT_EQ(c.env.at("MX_OLDPATH"), "");
    EXPECT_EQ(c.env.at("MX_NO_GUI_PROMPT"), std::nullopt);
}

// No empty entry, which would search the working directory: the system's default path.
TEST_F(Installer, AnUnsetOrEmptyPathStandsForTheSystemDefault)
{
    char fallback[1024];
    ASSERT_GT(confstr(_CS_PATH, fallback, sizeof fallback), 1u);
    for (const char *setting : {"PATH", "PATH="}) {
        SCOPED_TRACE(setting);
        Out r = run({}, {setting});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string dir = announced(r.err);
        EXPECT_EQ(handover().env.at("PATH"), dir + ":" + dir + "/marrowdex:" + fallback);
        EXPECT_EQ(handover().env.at("_MX_ITOOL_OPATH"), "");
    }
}

TEST_F(Installer, WhatCannotWorkStopsBeforeAnythingIsMade)
{
    struct Case {
        std::string what;
        Args args;
        bool deletedStart;
        std::string report;
    };
    std::string deep = root;
    while (deep.size() < 1018)
        deep += "/" + std::string(std::min<size_t>(200, 1018 - deep.size() - 1), 'd');
    const Case cases[] = {
        {"start directory gone", {"inst"}, true,
            "extractor:148: cannot record the current directory: No such file or directory\n"},
        {"destination too long", {deep + "/more/and/more"}, false,
            "installer: destination name too long: "},
        {"command line too long", {deep}, false,
            "installer: a name or command line would exceed 1023 bytes: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Out r = run(c.args, {"MX_NOLINKS=1"}, [&] {
            if (c.deletedStart && (mkdir("gone", 0700) || chdir("gone") || rmdir("../gone")))
                return "no deleted cwd";
            return "";
        });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind(c.report, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
        EXPECT_TRUE(entries(tmp).empty());
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(Installer, OptionsGoToTheGraphicalToolOnlyWithADisplay)
{
    Out r = run({"-x", "two words", "it's"}, {"DISPLAY=:9"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(handover().argv, (Args{"installtool", "-x", "two words", "it's"}));

    r = run({"-x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, usageText(bin("test-installer")));
    EXPECT_NE(
        r.err.find("new installation is written to /usr/libexec/marrowdex\n"), std::string::npos);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(Installer, BatchInstallNamesTheAbsoluteDestinationAsOneArgument)
{
    struct Case {
        std::string arg, nolinks, dest;
        bool links;
    };
    const std::string odd = "a b'c\"d\\e$f|g";
    const Case cases[] = {
        {"inst", "", start + "/inst", true},
        {"inst/../inst2", "MX_NOLINKS=", start + "/inst2", false},
        {root + "/" + odd, "MX_NOLINKS=1", root + "/" + odd, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        Out r = run({c.arg}, {c.nolinks});
        ASSERT_EQ(r.code, 0) << r.err;
        Args want = {"install"};
        if (c.links)
            want.push_back("-S");
        want.push_back(c.dest);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].argv, want);
        EXPECT_EQ(calls[0].cwd, start);
        EXPECT_EQ(calls[0].env.at("MX_NO_GUI_PROMPT"), "1");
        EXPECT_EQ(calls[1].argv, Args{"version"});
        EXPECT_EQ(calls[1].self, c.dest) << "the version comes from the installed mx";
        EXPECT_EQ(calls[2].argv, Args{"bin"});
        EXPECT_EQ(r.out, "testprod version 2.5\n" + c.dest + "\n");
        EXPECT_NE(r.err.find("Installing Marrowdex in " + c.dest +
                             "\n\nInstalled version information:\n\n"
                             "\nInstallation directory: \n"),
            std::string::npos)
            << r.err;
        EXPECT_TRUE(entries(tmp).empty());
    }
}

TEST_F(Installer, HandOverStatusBecomesTheExitStatus)
{
    struct Case {
        std::string env;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"MXTEST_INSTALL_STATUS=3", 3, ""},
        // the code of a failed exec, but this mx ran: its own status, not a start failure
        {"MXTEST_INSTALL_STATUS=19", 19, ""},
        // ended by a signal that the installer did not receive: it may have stopped half-way
        {"MXTEST_INSTALL_SIGNAL=TERM", 128 + SIGTERM,
            "installer: the installation in %D may be incomplete\n"
            "installer: mx install was ended by signal 15\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        Out r = run({"inst"}, {"MX_NOLINKS=1", c.env});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("Installed version"), std::string::npos);
        const std::string message =
            std::regex_replace(c.message, std::regex("%D"), start + "/inst");
        EXPECT_NE(r.err.find(message + "Cleaning up temp files in mxsetup"), std::string::npos)
            << r.err;
        if (c.message.empty()) {
            EXPECT_EQ(r.err.find("installer:"), std::string::npos) << r.err;
        }
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_TRUE(entries(tmp).empty());
    }
}

// A product whose mx cannot be started on the target (its interpreter is missing): the
// hand-over exits 127 with the reason, after the exec's own report.
// A signal that comes while "mx version" runs ends the run once it has ended: "mx bin" is
// not started.
TEST_F(Installer, ASignalDuringTheVersionEndsTheRunBeforeTheDirectory)
{
    Out r = run({"inst"}, {"MX_NOLINKS=1", "MXTEST_VERSION_SIGNAL=TERM"});
    EXPECT_EQ(r.status, mxtest::killedBy(SIGTERM)) << r.err;
    ASSERT_EQ(calls.size(), 2u) << r.err;
    EXPECT_EQ(calls[1].argv, Args{"version"});
    EXPECT_EQ(r.err.find("Installation directory"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(Installer, AHandOverThatCannotBeStartedExits127)
{
    for (const Args &args : {Args{root + "/inst"}, Args{}}) {
        const std::string what = args.empty() ? "mx installtool" : "mx install";
        SCOPED_TRACE(what);
        Out r = run(args, {"MX_NOLINKS=1"}, {}, "unstartable-installer");
        EXPECT_EQ(r.code, 127);
        const std::string dir = announced(r.err);
        EXPECT_NE(r.err.find("utils/spawn:43: " + dir +
                             "/marrowdex/mx: No such file or directory\n"
                             "installer: " +
                             what +
                             " could not be started: No such file or directory\n"
                             "Cleaning up temp files in mxsetup"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Installed version"), std::string::npos);
        EXPECT_TRUE(entries(tmp).empty());
    }
}

// An installed product on the caller's PATH, found through its mx.
struct Upgrade : Installer {
    std::string existing = root + "/existing";

    void SetUp() override
    {
        Installer::SetUp();
        fs::create_directory(existing);
        writeFile(existing + "/mx",
            readFile(std::string(MX_SOURCE_DIR) + "/tests/installer/product/marrowdex/mx"), 0755);
    }
    // Everything a saved upgrade that went well prints on standard error, and nothing else.
    std::string quietUpgrade(const std::string &err) const
    {
        return "Please wait while we unpack in " + announced(err) +
               " ...\nInstalling Marrowdex in " + existing +
               "\n\nInstalled version information:\n\n\nInstallation directory: \n";
    }
    Out upgrade(const std::string &opt, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = extra;
        env.push_back("PATH=" + existing + ":" + path);
        return run({opt}, env, [] {
            umask(077);
            return std::string();
        });
    }
};

TEST_F(Upgrade, WithoutAnInstallationThereIsNothingToUpgrade)
{
    for (const char *opt : {"-u", "--upgrade"}) {
        Out r = run({opt});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind("You requested an automatic upgrade, but you don't seem to have\n"
                              "Marrowdex installed on your machine. Make sure that the directory\n"
                              "where you installed Marrowdex is in your PATH environment variable\n"
                              "and that you can run 'mx version'\n\n",
                      0),
            0u)
            << r.err;
        EXPECT_TRUE(entries(tmp).empty());
    }
}

// The copy of the config is no more open than the original, which may hold secrets.
TEST_F(Upgrade, InstallsOverTheInstallationAndCarriesItsConfigWithItsMode)
{
    writeFile(existing + "/config", "site settings\n", 0640);
    for (const char *opt : {"-u", "--upgrade"}) {
        SCOPED_TRACE(opt);
        Out r = upgrade(opt, {"MX_SAVE_INSTALL="});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0].argv, Args{"bin"});
        EXPECT_EQ(calls[0].self, existing);
        EXPECT_EQ(calls[0].env.at("PATH"), existing + ":" + path) << "asked before PATH changes";
        EXPECT_EQ(calls[1].argv, (Args{"pwd", existing}));
        EXPECT_EQ(calls[2].argv, (Args{"install", "-u", existing})) << "an upgrade makes no links";
        std::string config = announced(r.err) + "/marrowdex/config";
        EXPECT_EQ(readFile(config), "site settings\n");
        EXPECT_EQ(fs::status(config).permissions(), fs::perms(0640));
        EXPECT_EQ(r.err, quietUpgrade(r.err));
        fs::remove_all(announced(r.err));
    }
    // Without a config there is nothing to copy, and nothing to report.
    fs::remove(existing + "/config");
    Out r = upgrade("-u", {"MX_SAVE_INSTALL=1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(announced(r.err) + "/marrowdex/config")));
    EXPECT_EQ(r.err, quietUpgrade(r.err));
    EXPECT_EQ(calls.back().argv, (Args{"bin"})) << "the upgrade went on to the end";
}

// A root install links /usr/bin/mx to the installation's mx, and an mx of today's shape
// answers "mx bin" with the directory it was started from: the folder of the link. The
// upgrade goes to the installation the link leads to, and writes nothing beside the link.
TEST_F(Upgrade, AnAnswerThroughALinkUpgradesTheInstallationItLeadsTo)
{
    const std::string links = root + "/bin";
    fs::create_directory(links);
    fs::create_symlink(existing + "/mx", links + "/mx");
    Out r = run({"-u"}, {"PATH=" + links + ":" + path, "MX_SAVE_INSTALL="});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, Args{"bin"});
    EXPECT_EQ(calls[0].self, links) << "the stand-in answers the folder of the link";
    EXPECT_EQ(calls[1].argv, (Args{"pwd", existing}));
    EXPECT_EQ(calls[2].argv, (Args{"install", "-u", existing}));
    EXPECT_EQ(entries(links), std::vector<std::string>{"mx"}) << "nothing written beside the link";
    EXPECT_TRUE(fs::exists(existing + "/helper")) << "the installation itself is upgraded";
    EXPECT_NE(r.err.find("Installing Marrowdex in " + existing + "\n"), std::string::npos) << r.err;
}

// True while a process of pid's number runs (a zombie has ended).
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The mx on PATH is an unrelated program that reads its input: it reads /dev/null, not
// the installer's input (here a pipe that never ends), and its answer counts.
TEST_F(Upgrade, TheQueriesReadNothingOfTheInstallersInput)
{
    writeFile(existing + "/mx",
        "#!/bin/sh\ncat >/dev/null\ncase $1 in bin) echo '" + existing +
            "' ;; pwd) cd \"$2\" && pwd -P ;; esac\n",
        0755);
    Out r = run(
        {"-u"}, {"PATH=" + existing + ":" + path},
        [] {
            int p[2];
            if (pipe(p) != 0 || dup2(p[0], 0) != 0)
                return std::string("no pipe for the input: ") + strerror(errno);
            return std::string();  // the write end stays open in the installer itself
        },
        "test-installer-quick");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << r.err;
    ASSERT_EQ(calls.size(), 3u) << r.err;
    EXPECT_EQ(calls[0].argv, (Args{"install", "-u", existing}));
}

// An mx on PATH that does not answer in time is stopped with everything it started, after
// a line that names it, and the run goes on as when no installation answers: for -u the
// upgrade message and status 1. The quick installer's limit is 3 s.
TEST_F(Upgrade, AnMxThatDoesNotAnswerIsStoppedAndTheRunGoesOn)
{
    const std::string pids = root + "/pids";
    struct Case {
        const char *what, *script;
    } cases[] = {
        {"silent on bin", "case $1 in bin) sleep 300 & echo $! >>\"$PIDS\"; wait ;; esac\n"},
        {"silent on pwd", "case $1 in bin) echo \"$HERE\" ;; pwd) sleep 300 & echo $! >>\"$PIDS\"; "
                          "wait ;; esac\n"},
        {"answers but does not end", "echo \"$HERE\"; sleep 300 & echo $! >>\"$PIDS\"; wait\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(pids);
        writeFile(existing + "/mx",
            "#!/bin/sh\nHERE='" + existing + "' PIDS='" + pids + "'\necho $$ >>\"$PIDS\"\n" +
                c.script,
            0755);
        const auto start = std::chrono::steady_clock::now();
        Out r = run({"-u"}, {"PATH=" + existing + ":" + path}, {}, "test-installer-quick");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind("installer: " + existing + "/mx ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" did not answer within 3 seconds; it was stopped, and no existing "
                             "installation is used\nYou requested an automatic upgrade"),
            std::string::npos)
            << r.err;
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_TRUE(calls.empty());
        std::istringstream list(readFile(pids));
        int n = 0;
        for (pid_t pid; list >> pid; n++)
            EXPECT_TRUE(mxtest::waitUntil([pid] { return !running(pid); }))
                << "left running: " << pid;
        EXPECT_GE(n, 2) << "the query and the process it started";
        EXPECT_TRUE(entries(tmp).empty());
    }
}

// The same with the shipped limit, waited out once: 30 s.
TEST_F(Upgrade, TheShippedLimitIsThirtySeconds)
{
    writeFile(existing + "/mx", "#!/bin/sh\nexec sleep 300\n", 0755);
    const auto start = std::chrono::steady_clock::now();
    Out r = run({"-u"}, {"PATH=" + existing + ":" + path});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("installer: " + existing +
                              "/mx bin did not answer within 30 seconds; it "
                              "was stopped, and no existing installation is used\n",
                  0),
        0u)
        << r.err;
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(45));
}

TEST_F(Upgrade, AConfigThatCannotBeCopiedIsNotCarriedPartly)
{
    // A directory is no file to copy: filecopy refuses it, and no target is made.
    fs::create_directory(existing + "/config");
    Out r = upgrade("-u", {"MX_SAVE_INSTALL=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("utils/filecopy:21: " + existing + "/config: Is a directory\n"),
        std::string::npos)
        << r.err;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2].argv, (Args{"install", "-u", existing})) << "the install goes on";
    EXPECT_FALSE(fs::exists(fs::symlink_status(announced(r.err) + "/marrowdex/config")))
        << "what mx install would put over the installation's configuration";
    fs::remove_all(announced(r.err));
}

// A copy that fails part-way (here past the file size limit, which only the large config
// reaches) leaves no part of the config for mx install to put over the installation's.
TEST_F(Upgrade, AConfigCopyThatFailsPartWayLeavesNoConfig)
{
    const rlim_t limit = fs::file_size(bin("mivo")) + (1 << 20);
    writeFile(existing + "/config", std::string(limit + (1 << 20), 'c'), 0644);
    Out r = run({"-u"}, {"PATH=" + existing + ":" + path, "MX_SAVE_INSTALL=1"}, [limit] {
        rlimit lim{limit, limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        return std::string();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("marrowdex/config: File too large\n"), std::string::npos)
        << "the copy says why: " << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(announced(r.err) + "/marrowdex/config")));
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2].argv, (Args{"install", "-u", existing})) << "the install goes on";
    fs::remove_all(announced(r.err));
}

// No answer names an installation unless it is an absolute directory with an executable
// mx: not an empty one, not a relative one (which the start directory would complete),
// not one whose mx may not run.
TEST_F(Upgrade, AnEmptyAnswerIsNoInstallation)
{
    // A start directory that looks like an installation, which an empty name would reach.
    writeFile(start + "/config", "not an installation\n");
    const std::string product =
        std::string(MX_SOURCE_DIR) + "/tests/installer/product/marrowdex/mx";
    writeFile(start + "/rel/mx", readFile(product), 0755);
    writeFile(root + "/plain/mx", readFile(product), 0644);
    const std::string scripts[] = {
        "#!/bin/sh\ncase $1 in bin) echo ;; pwd) cd \"${2:-.}\" && pwd -P ;; esac\n",
        "#!/bin/sh\ncase $1 in bin) echo /somewhere ;; pwd) echo ;; esac\n",
        "#!/bin/sh\ncase $1 in bin) echo rel ;; pwd) echo rel ;; esac\n",
        "#!/bin/sh\ncase $1 in bin|pwd) echo '" + root + "/plain' ;; esac\n",
    };
    for (const auto &script : scripts) {
        SCOPED_TRACE(script);
        writeFile(existing + "/mx", script, 0755);
        Out r = upgrade("-u");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("You requested an automatic upgrade"), std::string::npos) << r.err;
        EXPECT_TRUE(entries(tmp).empty());
    }
}

// Started with a standard descriptor closed, the installer installs all the same, and no
// file it opens lands on that number to receive what a child writes there.
TEST_F(Installer, AClosedStandardDescriptorIsNoObstacle)
{
    const std::string product = std::string(MX_SOURCE_DIR) + "/tests/installer/product/marrowdex";
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        const std::string dest = root + "/inst" + std::to_string(fd);
        Out r = run({dest}, {"MX_NOLINKS=1"}, [fd] {
            close(fd);
            return std::string();
        });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(readFile(dest + "/mx") == readFile(product + "/mx"));
        EXPECT_TRUE(readFile(dest + "/helper") == readFile(product + "/helper"));
        EXPECT_TRUE(entries(tmp).empty());
    }
}

TEST_F(Installer, SavedInstallShowsTheUnpackedTree)
{
    Out r = run({"inst"}, {"MX_NOLINKS=1", "MX_SAVE_INSTALL=1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("Cleaning up"), std::string::npos);
    std::string dir = announced(r.err);
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
    EXPECT_TRUE(readFile(dir + "/mivo.exe") == readFile(bin("mivo")));
    EXPECT_EQ(readFile(dir + "/mivoball").substr(0, 10), "MIVO vm1.4");
    for (auto &e : fs::recursive_directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".zz") << e.path();
    // The list's third line has no '|': the links before it exist, the one after does not.
    EXPECT_EQ(fs::read_symlink(dir + "/marrowdex/link1"), "mx");
    EXPECT_EQ(fs::read_symlink(dir + "/marrowdex/link2"), "README");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/marrowdex/link4")));
    EXPECT_FALSE(fs::exists(dir + "/marrowdex/gnu"))
        << "no scratch directory without marrowdex/gnu";
}

// The first removals of the temporary directory fail: the base stays read-only until the
// directory is empty, or for some seconds. The cleanup tries again after a pause, longer
// each time, and removes it then: after one pause (1 s), or, with the quick installer's
// pauses of 50, 100, ... ms and a base held for 2 s, at the tenth and last attempt.
TEST_F(Installer, TheCleanupTriesAgainAfterAFailedRemoval)
{
    struct Case {
        std::string program, hold;
    } cases[] = {{"test-installer", "1"}, {"test-installer-quick", "2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        // Root removes entries of a read-only directory all the same, so as root the
        // installer runs as nobody, from a copy that nobody can reach.
        std::optional<mxtest::NobodyCopies> copy;
        std::string program = c.program;
        if (mxtest::isRoot()) {
            copy.emplace(std::vector<std::string>{program});
            if (!copy->why.empty())
                GTEST_SKIP() << copy->why;
            program = (*copy)(program);
            ASSERT_EQ(chmod(root.c_str(), 0755), 0);
            ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
        }
        const std::string logFile = log;
        Out r = run(
            {}, {"MXTEST_HOLD_BASE=" + c.hold},
            [&]() -> std::string {
                if (!copy)
                    return "";
                int fd = open(logFile.c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd < 0 || fchown(fd, 65534, 65534) != 0)
                    return "cannot hand the log to nobody";
                close(fd);
                if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
                    return "cannot become nobody";
                return "";
            },
            program);
        if (r.code == mxtest::kChildSkip)
            GTEST_SKIP() << r.err;
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string name = announced(r.err).substr(tmp.size() + 1);
        EXPECT_NE(r.err.find(
                      "Cleaning up temp files in " + name + " ...\nrmtree(" + name + ") failed.\n"),
            std::string::npos)
            << "the first removal must fail: " << r.err;
        EXPECT_TRUE(entries(tmp).empty()) << "left behind: " << r.err;
        fs::remove(log);
    }
}

TEST_F(Installer, TemporaryBaseFollowsTmpdir)
{
    struct Case {
        std::string env, base;
    };
    std::vector<Case> cases = {{"TMPDIR", "/tmp"}};
    if (mxtest::isRoot())
        cases.push_back({"TMPDIR=", ""});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        Out r = run({}, {c.env});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string dir = announced(r.err);
        EXPECT_EQ(dir.substr(0, dir.rfind('/')), c.base);
        EXPECT_EQ(handover().self,
            (c.base.empty() ? "" : realDir(c.base)) + dir.substr(dir.rfind('/')) + "/marrowdex");
        EXPECT_FALSE(fs::exists(dir)) << "left behind";
    }
    if (!mxtest::isRoot())
        GTEST_SKIP() << "an empty TMPDIR puts the directory in /, writable only for root";
}

// Someone else made the usual name first, to make the run fail: it takes the name with a
// random suffix, and never uses a directory it did not make.
TEST_F(Installer, ATakenTemporaryNameGetsARandomSuffix)
{
    std::string taken;
    Out r = run({"inst"}, {"MX_NOLINKS=1"}, [&] {
        taken = "mxsetup" + std::to_string(getpid());
        mkdir((tmp + "/" + taken).c_str(), 0777);
        return std::string();
    });
    ASSERT_EQ(r.code, 0) << r.err;
    taken = "mxsetup" + std::to_string(r.pid);
    const std::string dir = announced(r.err);
    EXPECT_TRUE(std::regex_match(dir, std::regex(tmp + "/" + taken + "-[a-z0-9]{6}"))) << dir;
    EXPECT_NE(r.err.find("Cleaning up temp files in " + dir.substr(tmp.size() + 1) + " ...\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(entries(tmp), std::vector<std::string>{taken});
    EXPECT_TRUE(entries(tmp + "/" + taken).empty()) << "the run used a directory it did not make";
    EXPECT_TRUE(fs::exists(start + "/inst/mx"));
}

// The extractor cannot be started when the environment the installer hands its children
// (PATH, and a copy of it in _MX_ITOOL_OPATH) passes the kernel's limit, here 128 KiB
// under a stack limit of 512 KiB: the reason, not the exit code of a failed exec.
TEST_F(Installer, AnExtractorThatCannotBeStartedIsReportedByItsReason)
{
    std::string padded = path;
    while (padded.size() < 70000)
        padded += ":/nonexistent";
    Out r = run({"inst"}, {"MX_NOLINKS=1", "PATH=" + padded}, [] {
        rlimit lim{512 * 1024, 512 * 1024};
        setrlimit(RLIMIT_STACK, &lim);
        return std::string();
    });
    EXPECT_EQ(r.code, 1);
    const std::string dir = announced(r.err);
    EXPECT_NE(r.err.find("utils/spawn:43: " + dir +
                         "/mivo.exe: Argument list too long\n"
                         "extractor:202: mivo: Argument list too long\n"),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(entries(tmp).empty());
}

// However few descriptors the run has, and wherever it stops for want of them, the
// temporary directory goes: what the removal does not need is closed before it runs.
TEST_F(Installer, NoLimitOnDescriptorsLeavesTheTemporaryDirectory)
{
    for (rlim_t limit = 3; limit <= 10; limit++) {
        SCOPED_TRACE(limit);
        Out r = run({root + "/inst" + std::to_string(limit)}, {"MX_NOLINKS=1"}, [limit] {
            rlimit lim{limit, limit};
            setrlimit(RLIMIT_NOFILE, &lim);
            return std::string();
        });
        EXPECT_TRUE(entries(tmp).empty()) << r.err;
    }
}

TEST_F(Installer, NoexecTemporaryBaseGetsTheAdvice)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "mounting a noexec tmpfs needs root";
    std::string mnt = tmp;
    Out r = run({"inst"}, {"MX_NOLINKS=1"}, [mnt] {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("no private mount namespace: ") + strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=64m") != 0)
            return std::string("cannot mount a tmpfs: ") + strerror(errno);
        return std::string();
    });
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << r.err;
    std::string dir = announced(r.err);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        r.err.find("mx install failed because it was unabled to execute mivo in " + dir +
                   ".\nOn some systems this might be /tmp does not have execute permissions.\n"
                   "In that case try rerunning with TMPDIR set to a new directory.\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("extractor:202"), std::string::npos);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(entries(tmp).empty()) << "the tmpfs went with the namespace";
}

// The scratch directory is made with mode 0777, which the umask limits as it limits any
// mkdir; the demo product has the marrowdex/gnu it goes into.
TEST_F(Installer, TheScratchDirectoryHasMode0777LessTheUmaskAndOthersWrite)
{
    struct Case {
        mode_t umask;
        fs::perms mode;
    };
    // Others never get write permission, whatever the umask: group write stays.
    for (const Case &c : {Case{0, fs::perms(0775)}, Case{027, fs::perms(0750)}}) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        Out r = run(
            {root + "/demo"}, {"MX_NOLINKS=1", "MX_SAVE_INSTALL=1"},
            [&] {
                umask(c.umask);
                return std::string();
            },
            "demo-installer");
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string dir = announced(r.err);
        EXPECT_EQ(fs::symlink_status(dir + "/marrowdex/gnu/tmp").type(), fs::file_type::directory);
        EXPECT_EQ(fs::status(dir + "/marrowdex/gnu/tmp").permissions(), c.mode);
        fs::remove_all(dir);
        fs::remove_all(root + "/demo");
    }
}

TEST_F(Installer, DemoProductInstallsAndItsVersionRuns)
{
    std::string dest = root + "/demo";
    Out r = run({dest}, {"MX_NOLINKS=1"}, {}, "demo-installer");
    ASSERT_EQ(r.code, 0) << r.err;
    mxtest::RunResult v = mxtest::run({dest + "/mx", "version"}, "", "", {"PATH=" + path});
    EXPECT_EQ(v.code, 0);
    EXPECT_NE(v.out.find("Marrowdex version"), std::string::npos) << v.out;
    EXPECT_NE(r.out.find(v.out), std::string::npos) << "the installer shows the installed version";
    EXPECT_TRUE(fs::is_directory(dest + "/gnu/tmp"));
    EXPECT_EQ(fs::read_symlink(dest + "/gnu/mx"), "../mx");
    EXPECT_EQ(
        fs::status(dest + "/lib/mx-selftest").permissions() & fs::perms(0111), fs::perms(0111));
    EXPECT_TRUE(entries(tmp).empty());

    // A second install into the same place is refused, with the way to upgrade it; without
    // a terminal the graphical tool explains what the installer wants instead.
    r = run({dest}, {"MX_NOLINKS=1"}, {}, "demo-installer");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("PATH=" + dest + ":$PATH ./installer -u"), std::string::npos) << r.err;
    r = run({}, {}, {}, "demo-installer");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("the installer with the directory"), std::string::npos) << r.err;
}

// Started through a link (a root install links /usr/bin/mx to it), the demo product's mx
// still knows its own directory: the one its link leads to, through a chain of links too.
TEST_F(Installer, DemoProductsMxWorksThroughALink)
{
    const std::string dest = root + "/demo", links = root + "/bin";
    Out r = run({dest}, {"MX_NOLINKS=1"}, {}, "demo-installer");
    ASSERT_EQ(r.code, 0) << r.err;
    fs::create_directory(links);
    fs::create_symlink("../demo/mx", links + "/mx1");
    fs::create_symlink("mx1", links + "/mx");
    const std::vector<std::string> env = {"PATH=" + path};
    mxtest::RunResult b = mxtest::run({links + "/mx", "bin"}, "", "", env);
    EXPECT_EQ(b.out, dest + "\n") << b.err;
    mxtest::RunResult v = mxtest::run({links + "/mx", "version"}, "", "", env);
    EXPECT_EQ(v.out, readFile(dest + "/version")) << v.err;
    mxtest::RunResult i = mxtest::run({links + "/mx", "install", root + "/copy"}, "", "", env);
    EXPECT_EQ(i.code, 0) << i.err;
    EXPECT_EQ(readFile(root + "/copy/mx"), readFile(dest + "/mx"));
    EXPECT_FALSE(fs::exists(root + "/copy/mx1")) << "the folder of the link was copied";
}

// The installer needs nothing of the machine it runs on: in a root that holds only the
// installer and an empty tmp/ (no /lib, /usr, /bin or /proc), it unpacks, runs mivo,
// hands over to a product whose mx is a static program, and cleans up after itself.
TEST(installerEmptyRoot, InstallsWithNothingButTheKernel)
{
    if (!MX_STATIC_LINK)
        GTEST_SKIP() << "the installer is linked dynamically (MX_STATIC off): it needs the C "
                        "library of the machine";
    TempDir t;
    const std::string root = t / "root";
    fs::create_directories(root + "/tmp");
    fs::copy_file(bin("rootless-installer"), root + "/installer");
    Out r = mxtest::runChild({"/installer", "/dest"}, {},
        launched({"PATH=/bin", "MX_NOLINKS=1"}, root, [&]() -> std::string {
            if (chroot(root.c_str()) != 0)
                return std::string("this process may not change its root: ") + strerror(errno);
            return "";
        }));
    if (r.code == mxtest::kChildSkip)
        GTEST_SKIP() << r.err;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("static mx: installed into /dest\n"), std::string::npos) << r.out;
    EXPECT_NE((r.out + r.err).find("static product version 1.0"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(readFile(root + "/dest/mx"), readFile(bin("mx-static-mx")));
    EXPECT_TRUE(entries(root + "/tmp").empty()) << "left behind: " << r.err;
    std::vector<std::string> top = entries(root);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"dest", "installer", "tmp"}));
}

// A copy of test-installer with some bytes changed or cut off, in the fixture's directory.
struct Damaged : Installer {
    std::string img = readFile(bin("test-installer"));
    Place p = payloadPlace(img);
    std::string copy = root + "/damaged";

    std::string write(const std::string &bytes)
    {
        fs::remove(copy);
        writeFile(copy, bytes, 0755);
        return copy;
    }
    size_t member2() const { return (4 + le32(img, p.offset) + 3) & ~size_t{3}; }
    // Nothing was made or started: the run stopped before the temporary directory.
    void expectNothingMade(const Out &r) const
    {
        EXPECT_TRUE(entries(tmp).empty()) << r.err;
        EXPECT_TRUE(entries(start).empty()) << r.err;
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(r.err.find("Please wait"), std::string::npos) << r.err;
    }
};

const char kDamagedFile[] = "installer: the installer file is damaged; fetch it again\n";

TEST_F(Damaged, ABadLengthWordStopsBeforeAnythingIsMade)
{
    ASSERT_GT(p.size, 0u);
    const uint32_t len1 = le32(img, p.offset), len2 = le32(img, p.offset + member2());
    struct Case {
        size_t at;  // offset of the word in the payload
        uint32_t value;
    };
    const Case cases[] = {
        {0, 0x7fffffff},
        {0, 0x80000000},
        {0, 0xffffff00},
        {0, 2 * len1},
        {0, 4 * len1},
        {0, 0},
        {0, len1 - 4},
        {0, len1 + 4},
        {member2(), 0x7fffffff},
        {member2(), 0xffffffff},
        {member2(), len2 + 1},
        {member2(), len2 - 1},
        {member2(), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("word at " + std::to_string(c.at) + " = " + std::to_string(c.value));
        std::string bad = img;
        for (int k = 0; k < 4; k++)
            bad[p.offset + c.at + k] = static_cast<char>(c.value >> 8 * k);
        Out r = run({"inst"}, {"MX_NOLINKS=1"}, {}, write(bad));
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err, kDamagedFile);
        expectNothingMade(r);
    }
}

// A member header that the build never writes: a flags byte that is not 0, or a member of
// 17 bytes, one less than a gzip header and trailer take, in a payload that it fills.
TEST_F(Damaged, AMemberTheBuildNeverWritesStopsBeforeAnythingIsMade)
{
    ASSERT_GT(p.size, 32u);
    std::string flags = img;
    flags[p.offset + 4 + 3] = 0x08;
    std::string tiny = img;
    const auto word = [&](size_t at, uint32_t value) {
        for (int k = 0; k < 4; k++)
            tiny[p.offset + at + k] = static_cast<char>(value >> 8 * k);
    };
    // Member 2 ends where the original did, which may be short of the section's end.
    const size_t extent = member2() + 4 + le32(img, p.offset + member2());
    word(0, 17);
    word(24, static_cast<uint32_t>(extent - 28));
    tiny.replace(p.offset + 28, 4, "\x1f\x8b\x08\x00", 4);
    // Sizes that deflate's reach allows: 0 for 17 bytes, and for member 2 as many bytes as
    // it has; so only the length itself tells member 1 from one the build writes.
    tiny.replace(p.offset + 4 + 13, 4, std::string(4, '\0'));
    word(extent - 4, static_cast<uint32_t>(extent - 28 - 18));
    for (const auto &[what, bad] : {std::pair{"flags byte", flags}, std::pair{"17 bytes", tiny}}) {
        SCOPED_TRACE(what);
        // A base the run would refuse: the damage is found before the base is looked at,
        // not when the member fails to inflate.
        fs::create_directories(root + "/a:b");
        Out r = run({"inst"}, {"MX_NOLINKS=1", "TMPDIR=" + root + "/a:b"}, {}, write(bad));
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err, kDamagedFile);
        expectNothingMade(r);
    }
}

// A gzip member of exactly len bytes that inflates to text padded with newlines: stored
// deflate blocks, whose size is known to the byte, each of at most 65535 bytes.
std::string storedMember(const std::string &text, size_t len)
{
    const size_t blocks = (len - 18 + 65539) / 65540;
    std::string data = text;
    data.resize(len - 18 - 5 * blocks, '\n');
    std::string m("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    const auto put = [&m](uint32_t v, int bytes) {
        for (int k = 0; k < bytes; k++)
            m += static_cast<char>(v >> 8 * k);
    };
    for (size_t at = 0, b = 1; b <= blocks; b++) {
        const size_t n = b < blocks ? 65535 : data.size() - at;
        m += static_cast<char>(b == blocks ? 1 : 0);
        put(static_cast<uint32_t>(n), 2);
        put(static_cast<uint32_t>(~n & 0xffff), 2);
        m.append(data, at, n);
        at += n;
    }
    put(static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()))),
        4);
    put(static_cast<uint32_t>(data.size()), 4);
    return m;
}

// An extractor that a signal ends is reported with the signal's number, not as a status:
// here member 1 is a script in mivo's place that kills itself.
TEST_F(Damaged, AnExtractorEndedByASignalIsNamedSo)
{
    ASSERT_GT(p.size, 0u);
    const size_t len1 = le32(img, p.offset);
    std::string script = storedMember("#!/bin/sh\nkill -KILL $$\n", len1);
    ASSERT_EQ(script.size(), len1);
    std::string bad = img;
    bad.replace(p.offset + 4, len1, script);
    Out r = run({"inst"}, {"MX_NOLINKS=1"}, {}, write(bad));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("\nextractor:202: mivo: ended by signal 9\n"), std::string::npos) << r.err;
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(entries(tmp).empty()) << r.err;
}

// A trailer whose size deflate cannot reach from its member is damage, reported before
// anything is made, and never taken for a product too large for the temporary base.
TEST_F(Damaged, ATrailerBeyondDeflatesReachStopsAsDamage)
{
    ASSERT_GT(p.size, 0u);
    const size_t end1 = 4 + le32(img, p.offset),
                 end2 = member2() + 4 + le32(img, p.offset + member2());
    for (size_t end : {end1, end2}) {
        SCOPED_TRACE("trailer ending at " + std::to_string(end));
        std::string bad = img;
        bad.replace(p.offset + end - 4, 4, "\xff\xff\xff\xff", 4);
        Out r = run({"inst"}, {"MX_NOLINKS=1"}, {}, write(bad));
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err, kDamagedFile);
        expectNothingMade(r);
    }
}

// Every byte of both length words and both gzip headers changed in two ways: the run
// either installs (a header byte that zlib does not read) or stops with status 1, never
// by a signal, and leaves nothing in the temporary base either way.
TEST_F(Damaged, NoChangeToTheWordsOrHeadersCrashesOrLeavesAnythingBehind)
{
    ASSERT_GT(p.size, 0u);
    int installed = 0, refused = 0;
    for (size_t word : {size_t{0}, member2()}) {
        for (size_t k = 0; k < 14; k++) {
            for (int flip : {0x01, 0xff}) {
                SCOPED_TRACE("byte " + std::to_string(word + k) + " ^ " + std::to_string(flip));
                std::string bad = img;
                bad[p.offset + word + k] ^= static_cast<char>(flip);
                Out r = run({"inst"}, {"MX_NOLINKS=1"}, {}, write(bad));
                EXPECT_TRUE(WIFEXITED(r.status.raw)) << r.status << ": " << r.err;
                EXPECT_TRUE(r.code == 0 || r.code == 1) << r.err;
                (r.code == 0 ? installed : refused)++;
                EXPECT_TRUE(entries(tmp).empty()) << r.err;
                fs::remove_all(start + "/inst");
            }
        }
    }
    EXPECT_GT(refused, 0);
}

// Cut short in the payload, the file loads and says how much it has and needs; cut in the
// program part it may not load at all, but nothing is made either way.
TEST_F(Damaged, ACutShortFileSaysHowManyBytesItHasAndNeeds)
{
    ASSERT_GT(p.size, 0u);
    const size_t m1 = p.offset, m2 = p.offset + member2(), end = m2 + 4 + le32(img, m2);
    const size_t len1 = le32(img, p.offset);
    for (size_t cut : {size_t{0}, m1 / 2, m1 - 1}) {
        SCOPED_TRACE("program part cut at " + std::to_string(cut));
        Out r = run({"inst"}, {"MX_NOLINKS=1"}, {}, write(img.substr(0, cut)));
        EXPECT_NE(r.status, mxtest::exited(0)) << r.err;
        expectNothingMade(r);
    }
    for (size_t cut :
        {m1, m1 + 2, m1 + 4 + len1 / 2, m1 + 4 + len1 - 1, m2, m2 + 2, (m2 + end) / 2, end - 1}) {
        SCOPED_TRACE("payload cut at " + std::to_string(cut));
        Out r = run({"inst"}, {"MX_NOLINKS=1"}, {}, write(img.substr(0, cut)));
        EXPECT_EQ(r.code, 1) << r.status;
        EXPECT_EQ(r.err, "installer: the installer file is cut short: it has " +
                             std::to_string(cut) + " bytes and needs " + std::to_string(end) +
                             "; fetch it again\n");
        expectNothingMade(r);
    }
    // What follows the payload (symbols, section headers) is not needed to run.
    Out r = run({"inst"}, {"MX_NOLINKS=1"}, {}, write(img.substr(0, end)));
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(Installer, AColonInTheTemporaryBaseIsRefused)
{
    // With the base split at the colon, PATH would search evil first.
    const std::string evil = root + "/evil", base = evil + ":x";
    fs::create_directories(base);
    for (const char *name : {"mivo.exe", "mx"})
        writeFile(evil + "/" + name, "#!/bin/sh\necho ran >> \"" + root + "/planted\"\n", 0755);
    Out r = run({}, {"TMPDIR=" + base});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
        "installer: the name of the temporary directory may not contain ':': " + base + "\n");
    EXPECT_FALSE(fs::exists(root + "/planted"));
    EXPECT_TRUE(entries(base).empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(Installer, ARelativeTemporaryBaseIsMadeAbsolute)
{
    fs::create_directory(start + "/rel");
    Out r = run({"inst"}, {"MX_NOLINKS=1", "TMPDIR=rel"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string dir = announced(r.err);
    EXPECT_EQ(dir.substr(0, dir.rfind('/')), start + "/rel");
    EXPECT_EQ(calls[0].env.at("PATH"), dir + ":" + dir + "/marrowdex:" + path);
    EXPECT_TRUE(entries(start + "/rel").empty());
    EXPECT_TRUE(fs::exists(start + "/inst/mx"));
}

TEST_F(Installer, AnEmptyDestinationGetsTheUsage)
{
    Out r = run({""}, {"MX_NOLINKS=1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, usageText(bin("test-installer")));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_TRUE(entries(start).empty());
}

// Starts test-installer with args in the fixture's start directory, without waiting.
pid_t startInstaller(const Installer &t, const Args &args, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {bin("test-installer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return mxtest::HeldChild(
        argv, {}, {.timeLimit = 0, .dir = t.start, .env = t.env(extra), .exactEnv = true})
        .release();
}

int reap(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A signal at any moment of a run ends it with that signal, or finds it finished, and
// leaves nothing in the temporary base.
TEST_F(Installer, ASignalAtAnyMomentLeavesNothingBehind)
{
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"inst"}, {"MX_NOLINKS=1"}).code, 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    uint32_t seed = 13;
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 30; i++) {
        fs::remove_all(start + "/inst");
        const int sig = sigs[i % 3];
        seed = seed * 1103515245 + 12345;
        const auto delay = std::chrono::microseconds(seed % std::max<long>(1, span.count()));
        pid_t pid = startInstaller(*this, {"inst"}, {"MX_NOLINKS=1"});
        std::this_thread::sleep_for(delay);
        kill(pid, sig);
        int status = reap(pid);
        SCOPED_TRACE(
            "signal " + std::to_string(sig) + " after " + std::to_string(delay.count()) + " us");
        EXPECT_TRUE(status == 0 || (WIFSIGNALED(status) && WTERMSIG(status) == sig))
            << "status " << status;
        EXPECT_TRUE(entries(tmp).empty()) << entries(tmp)[0];
    }
}

// A signal sent to the installer alone reaches the running child, which ends; then the
// installer removes its directory and ends with the same signal. MX_SAVE_INSTALL keeps it.
TEST_F(Installer, ASignalReachesTheRunningChildFirst)
{
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "saved" : "removed");
        fs::remove(log);
        std::vector<std::string> extra = {"MX_NOLINKS=1", "MXTEST_INSTALL_WAIT=1"};
        if (save)
            extra.push_back("MX_SAVE_INSTALL=1");
        pid_t pid = startInstaller(*this, {"inst"}, extra);
        EXPECT_TRUE(mxtest::waitUntil([&] {
            return readFile(log).find("waiting\n") != std::string::npos;
        })) << "mx install never started";
        kill(pid, SIGTERM);
        auto t0 = std::chrono::steady_clock::now();
        int status = reap(pid);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3))
            << "the child was not told";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        EXPECT_NE(readFile(log).find("install ended by TERM\n"), std::string::npos)
            << readFile(log);
        EXPECT_EQ(entries(tmp).size(), save ? 1u : 0u);
        for (auto &e : entries(tmp))
            fs::remove_all(tmp + "/" + e);
    }
}

}  // namespace
