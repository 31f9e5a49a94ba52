// mivo-ship as its users run it: make an installer of a tree from the build's kit, and
// read it back with info, list, check, extract and compare, without running it.
#include <elf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "libc/utils/which.h"
#include "mx_version.h"
#include "support/memlimit.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using mxtest::bin;
using mxtest::readFile;
using mxtest::run;
using mxtest::writeFile;

namespace {

// Runs the mivo-ship program in child processes and judges it by exit status, printed text and the
// bytes or trees it leaves. The Ship fixture lays out a small product tree in a fresh temporary
// directory. Its ship() runs one command, and make() builds an installer from the tree and hands
// back the image. members() then splits that image by its ELF headers and gunzip() unpacks each
// part, so the contents are checked without the tool's own reader. Tests that need mounts do them
// in the child's preparation step, after leaving the shared mount namespace.
const std::string kKit = std::string(MX_BUILD_DIR) + "/lib/mivo-ship/STUBS";

// Reads the four bytes from at as a little-endian number, so the result doesn't depend on the
// host's byte order or alignment. The caller must make sure that at + 4 lies within s, as the
// indexing is unchecked.
uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    // Goes from the highest byte down, shifting as it goes: 2c 01 00 00 gives 0, 0, 1, then 1 << 8
    // | 0x2c = 300. The cast to unsigned char keeps a byte of 0x80 or more from being
    // sign-extended over the higher bits.
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Inflates one gzip member and expects it to fill gz exactly. Failures are recorded with EXPECT,
// so the stream is still freed and whatever was inflated is returned.
std::string gunzip(const std::string &gz)
{
    z_stream z{};
    // 15 asks for the largest window, 32 KiB; adding 16 makes zlib accept a gzip wrapper only and
    // check its CRC and length.
    inflateInit2(&z, 16 + 15);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[1 << 16];
    int r;
    // Each round empties the 64 KiB buffer into out. Z_OK means there is more to do; the end of
    // the member, damaged data or input that stops short all give another code and end the loop,
    // and only the first of them passes the check below.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    // inflate stops at the end of the first member, so input left over here would be padding or a
    // second member.
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
    inflateEnd(&z);
    return out;
}

// The two members of an installer, found as the installer finds them: the last loaded
// segment, its length words.
struct Members {
    size_t offset = 0, size = 0;  // the payload segment's
    std::string one, two;         // compressed
};

// Takes an ELF image apart by its program headers. The payload segment holds a length word, member
// 1, padding to a multiple of 4, a second length word and member 2.
Members members(const std::string &image)
{
    Members m;
    Elf64_Ehdr eh;
    // Headers are copied out with memcpy, since the string's bytes need not be aligned for the ELF
    // structures.
    memcpy(&eh, image.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, image.data() + eh.e_phoff + static_cast<size_t>(i) * sizeof ph, sizeof ph);
        // Keeps the loaded segment with the greatest file offset, whatever the order of the table.
        // The >= lets a first segment at offset 0 be taken, although m.offset starts at 0.
        if (ph.p_type == PT_LOAD && ph.p_offset >= m.offset) {
            m.offset = ph.p_offset;
            m.size = ph.p_filesz;
        }
    }
    const size_t len1 = le32(image, m.offset);
    m.one = image.substr(m.offset + 4, len1);
    // The second length word is aligned relative to the segment's start. With len1 = 5, 4 + 5 = 9
    // bytes are used, and (9 + 3) & ~3 puts it at 12.
    const size_t at2 = m.offset + ((4 + len1 + 3) & ~size_t{3});
    m.two = image.substr(at2 + 4, le32(image, at2));
    // The segment's file size must end with member 2's last byte; the padding that follows in the
    // file isn't counted in it.
    EXPECT_EQ(at2 + 4 + m.two.size(), m.offset + m.size) << "nothing after member 2";
    return m;
}

struct Ship : testing::Test {
    mxtest::TempDir t;
    // Initialised from t, so it must stay declared after it. make() reads it at each call, which
    // lets a test point it at another tree.
    std::string tree = t / "tree";

    // Four files and a symbolic link, with differing modes, a name holding a tab and one file of
    // 300003 bytes. The listing, info and compare tests spell out these sizes, modes and names, so
    // a change here must be carried over to them.
    void SetUp() override
    {
        writeFile(tree + "/marrowdex/mx", "#!/bin/sh\necho mx\n", 0755);
        writeFile(tree + "/marrowdex/version", "Marrowdex version 7.1 (test)\nmore\n");
        writeFile(tree + "/marrowdex/lib/data", std::string(300000, 'x') + "end", 0640);
        writeFile(tree + "/marrowdex/lib/odd\tname", "tab", 0600);
        fs::create_symlink("data", tree + "/marrowdex/lib/link");
    }

    // mivo-ship with args; expects exit status code.
    mxtest::RunResult ship(const std::vector<std::string> &args, int code = 0)
    {
        std::vector<std::string> argv = {bin("mivo-ship")};
        argv.insert(argv.end(), args.begin(), args.end());
        mxtest::RunResult r = run(argv);
        EXPECT_EQ(r.code, code) << r.err;
        return r;
    }

    // Puts extra between the verb and the two paths, writes the installer to out and returns its
    // bytes. The file stays there for the verbs that read it.
    std::string make(const std::string &out, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"make"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(tree);
        args.push_back(out);
        ship(args);
        return readFile(out);
    }
};

// Member 1 is the kit's mivo, member 2 mivo-pack's archive of the tree; the stub's bytes
// stay but for the fields the payload changes, and the tail moves up whole.
TEST_F(Ship, TheImageIsTheStubFilled)
{
    const std::string image = make(t / "inst");
    const std::string stub = readFile(kKit + "/" MX_ARCH "/installer-stub");
    Members m = members(image);
    EXPECT_EQ(gunzip(m.one), readFile(kKit + "/" MX_ARCH "/mivo"));
    // Packed from inside the tree, so that the names start with marrowdex/ as they do in the
    // installer.
    mxtest::RunResult pack = run({bin("mivo-pack"), "marrowdex"}, "", tree);
    ASSERT_EQ(pack.code, 0);
    EXPECT_EQ(gunzip(m.two), pack.out);
    // A fixed gzip header: deflate, no flags, time 0, system 3 (Unix). A file name or a time in it
    // would make equal trees give different images. The explicit length 10 is needed because the
    // literal holds zero bytes.
    for (const std::string *g : {&m.one, &m.two})
        EXPECT_EQ(g->substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));

    Elf64_Ehdr eh;
    memcpy(&eh, stub.data(), sizeof eh);
    // The image grows by the payload rounded up to 8 bytes, which keeps what follows aligned: a
    // payload of 1001 bytes adds 1008.
    ASSERT_EQ(image.size() - stub.size(), (m.size + 7) & ~size_t{7});
    // Every changed byte of the stub's part lies in a field the payload changes.
    size_t phdr = 0;
    for (size_t i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, stub.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        // The payload's header is looked up in the stub by the offset found in the image, so this
        // also demands that the stub already has a loaded segment at that place.
        if (ph.p_type == PT_LOAD && ph.p_offset == m.offset)
            phdr = eh.e_phoff + i * sizeof ph;
    }
    ASSERT_NE(phdr, 0u);
    // The head of an ELF note: name size 3, descriptor size 16, type, then the name padded to 4
    // bytes. The 16 descriptor bytes, which hold the sum, come straight after it.
    const std::string note("\x03\0\0\0\x10\0\0\0\x43\x4b\0\0MX\0\0", 16);
    const size_t sum = stub.find(note) + note.size();
    ASSERT_LT(sum, m.offset);
    size_t changed = 0;
    for (size_t i = 0; i < m.offset; i++) {
        if (image[i] == stub[i])
            continue;
        changed++;
        // In a 64-bit ELF header e_shoff takes bytes 0x28 to 0x2f; in a program header the file
        // and memory sizes take bytes 32 to 47.
        const bool allowed = (i >= 0x28 && i < 0x30) ||            // e_shoff
                             (i >= phdr + 32 && i < phdr + 48) ||  // its sizes
                             (i >= sum && i < sum + 16);           // the sum
        EXPECT_TRUE(allowed) << "byte " << i << " changed";
    }
    // Guards against an empty pass: an image equal to the stub up to the payload would satisfy the
    // loop without having been filled.
    EXPECT_GT(changed, 0u);
    // The tail: the same bytes but for the moved offsets and the payload's size.
    EXPECT_EQ(image.substr(image.size() - (stub.size() - m.offset), 40), stub.substr(m.offset, 40));
}

// The same tree at another path, with other times, at 1, 2 and 8 threads: the same bytes.
TEST_F(Ship, ReproducibleWhateverThePathTimesAndThreads)
{
    const std::string one = make(t / "a", {"--threads", "1"});
    fs::copy(tree, t / "elsewhere", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Sets the times of files and directories to now. Links are skipped because utime follows them
    // and would touch their target instead.
    for (auto &e : fs::recursive_directory_iterator(t / "elsewhere"))
        if (!e.is_symlink())
            utime(e.path().c_str(), nullptr);
    // From here on make() packs the copy.
    tree = t / "elsewhere";
    // Compared inside EXPECT_TRUE, so that a failure doesn't print two whole binary images.
    EXPECT_TRUE(make(t / "b", {"--threads", "2"}) == one);
    EXPECT_TRUE(make(t / "c", {"--threads=8"}) == one);
    // Another level must change the bytes, which shows that the option is heeded and that the
    // equalities above are not trivial.
    EXPECT_TRUE(make(t / "d", {"--level", "1"}) != one);
}

// Works through the reading verbs on one installer. The steps build on each other: compare uses
// the tree that extract made in x, and its expected lines add up as that tree is altered.
TEST_F(Ship, ItsVerbsReadTheInstallerAsData)
{
    make(t / "inst");
    // list: as the listing of mivo-pack's archive of the tree, in lines of one shape
    mxtest::RunResult pack = run({bin("mivo-pack"), "marrowdex"}, "", tree);
    writeFile(t / "bare.mivo", pack.out);
    const std::string listing = ship({"list", t / "inst"}).out;
    EXPECT_EQ(listing, ship({"list", t / "bare.mivo"}).out);
    // Mode, size and name, sorted by name; directories get no line. A link shows 777 and the
    // length of its target, here 4, and the tab is written as \x09 so that a name can't break the
    // line.
    EXPECT_EQ(listing, "640 300003 marrowdex/lib/data\n"
                       "777 4 marrowdex/lib/link -> data\n"
                       "600 3 marrowdex/lib/odd\\x09name\n"
                       "755 18 marrowdex/mx\n"
                       "644 34 marrowdex/version\n");
    // An archive packed with -p is listed with --- in place of the mode.
    writeFile(t / "plain.mivo", run({bin("mivo-pack"), "-p", "marrowdex"}, "", tree).out);
    EXPECT_NE(
        ship({"list", t / "plain.mivo"}).out.find("--- 18 marrowdex/mx\n"), std::string::npos);

    const std::string info = ship({"info", t / "inst"}).out;
    for (const char *want : {"stub: Marrowdex installer " MX_VERSION " for Linux " MX_ARCH "\n",
             "architecture: " MX_ARCH "\n", "entries: 5\n",
             "product version: Marrowdex version 7.1 (test)\n", "self-check: holds\n"})
        EXPECT_NE(info.find(want), std::string::npos) << want << " in\n" << info;
    // The compressed size depends on the build, so only its form is matched; the inflated size
    // must be that of mivo-pack's archive.
    EXPECT_TRUE(std::regex_search(info, std::regex("member 2 \\(archive\\): [0-9]+ bytes, "
                                                   "inflates to " +
                                                   std::to_string(pack.out.size()) + "\n")))
        << info;
    EXPECT_EQ(ship({"check", t / "inst"}).out, t / "inst" + ": holds\n");

    // extract: the tree, names and modes; then only what is named
    ship({"extract", t / "inst", t / "x"});
    EXPECT_EQ(mxtest::listTree(t / "x/marrowdex"), mxtest::listTree(tree + "/marrowdex"));
    for (const char *f : {"mx", "lib/data", "lib/odd\tname", "version"}) {
        EXPECT_EQ(readFile(t / "x/marrowdex/" + f), readFile(tree + "/marrowdex/" + f)) << f;
        EXPECT_EQ(mxtest::modeOf(t / "x/marrowdex/" + f), mxtest::modeOf(tree + "/marrowdex/" + f));
    }
    EXPECT_EQ(fs::read_symlink(t / "x/marrowdex/lib/link"), "data");
    // A name with a trailing slash selects all that lies below it, and the folders needed are
    // created. mx is not named, so it must be absent.
    ship({"extract", t / "inst", t / "y", "marrowdex/version", "marrowdex/lib/"});
    EXPECT_EQ(mxtest::listTree(t / "y"),
        (std::vector<std::string>{"marrowdex", "marrowdex/lib", "marrowdex/lib/data",
            "marrowdex/lib/link", "marrowdex/lib/odd\tname", "marrowdex/version"}));
    // The second extraction meets files from the first and must refuse instead of overwriting
    // them.
    EXPECT_NE(
        ship({"extract", t / "inst", t / "y"}, 1).err.find("exists already"), std::string::npos);

    // compare: silent on a clean tree, with extra files; one line for each that differs
    writeFile(t / "x/marrowdex/config", "extra");
    EXPECT_EQ(ship({"compare", t / "inst", t / "x/marrowdex"}).out, "");
    writeFile(t / "x/marrowdex/version", "Marrowdex version 7.2\n");
    fs::remove(t / "x/marrowdex/lib/link");
    EXPECT_EQ(ship({"compare", t / "inst", t / "x/marrowdex"}, 1).out,
        "lib/link: missing\nversion: differs\n");
    // The content is unchanged; the mode alone, 700 instead of 755, makes it differ.
    chmod((t / "x/marrowdex/mx").c_str(), 0700);
    EXPECT_EQ(ship({"compare", t / "inst", t / "x/marrowdex"}, 1).out,
        "lib/link: missing\nmx: differs\nversion: differs\n");
}

// Packing, compressing and writing are one pipeline: at eight threads and level 12 the
// maker stays below 64 MB, however large the tree (here many times its blocks).
TEST_F(Ship, BoundedMemoryAtEightThreads)
{
    if (mxtest::addressSanitized())
        GTEST_SKIP() << "the sanitizer's shadow memory is no measure of the maker's";
    std::string text;
    // The multiplication wraps at 32 bits and scatters the numbers, so the lines aren't mere
    // repeats. Eight files of at least 3 MiB make some 24 MiB of input.
    for (unsigned i = 0; text.size() < (3u << 20); i++)
        text += "revision " + std::to_string(i * 2654435761u) + " of the history\n";
    for (int i = 0; i < 8; i++)
        writeFile(tree + "/marrowdex/big/f" + std::to_string(i), text);
    mxtest::RunResult r = run({bin("mivo-ship"), "make", "--threads", "8", tree, t / "inst"});
    ASSERT_EQ(r.code, 0) << r.err;
    // 64000 KiB is 62.5 MiB.
    EXPECT_LT(r.peakKiB, 64000) << "KiB at the peak";
    RecordProperty("peak_kib", std::to_string(r.peakKiB));
}

// Every verb on a copy of mode 0444 on a noexec mount: the file is read, never run.
TEST_F(Ship, VerbsWorkOnAReadOnlyCopyOnANoexecMount)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "mounting a noexec tmpfs needs root";
    make(t / "inst");
    const std::string mnt = t / "mnt", copy = mnt + "/inst", image = readFile(t / "inst");
    fs::create_directory(mnt);
    fs::create_directory(t / "installed");
    ship({"extract", t / "inst", t / "ref"});
    // Run in the child before the tool starts. An empty string means ready; otherwise the text is
    // the reason for which the test is skipped.
    auto prep = [&] {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("no private mount namespace: ") + strerror(errno);
        // The order matters: the mounts are made private only after unshare, so the change stays
        // in the child's namespace, and before the tmpfs is mounted, so that mount doesn't spread
        // to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=16m") != 0)
            return std::string("cannot mount a tmpfs: ") + strerror(errno);
        // Written after the mount, or the tmpfs would hide it. Each verb's child has a namespace
        // of its own and so needs its own copy.
        writeFile(copy, image, 0444);
        return std::string();
    };
    const std::vector<std::vector<std::string>> verbs = {{"info", copy}, {"list", copy},
        {"check", copy}, {"extract", copy, t / "out"}, {"compare", copy, t / "ref/marrowdex"}};
    for (const auto &verb : verbs) {
        std::vector<std::string> argv = {bin("mivo-ship")};
        argv.insert(argv.end(), verb.begin(), verb.end());
        mxtest::ChildOptions o;
        o.prep = prep;
        mxtest::ChildResult r = mxtest::runChild(argv, {}, o);
        if (r.code == mxtest::kChildSkip)
            GTEST_SKIP() << r.err;
        EXPECT_EQ(r.code, 0) << verb[0] << ": " << r.err;
    }
    // The output folder lies outside the tmpfs, so the test can see it after the child and its
    // mounts are gone.
    EXPECT_TRUE(fs::exists(t / "out/marrowdex/lib/data"));
}

// One change to the tree with the exit status expected without and with --strict. A null message
// means that nothing at all may be written to stderr.
struct TreeCase {
    const char *what;
    std::function<void(const std::string &tree)> change;
    int code, strictCode;
    const char *message;
};

// The tree's errors stop the making; its warnings do only with --strict; nothing is made.
TEST_F(Ship, TreeChecks)
{
    // Errors expect 1 in both runs, warnings 0 and then 1. The link's target of 1024 bytes is one
    // over the limit. The sticky directory is the control: an unusual mode that must pass in
    // silence even with --strict.
    const TreeCase cases[] = {
        {"no mx", [](auto &d) { fs::remove(d + "/marrowdex/mx"); }, 1, 1,
            "holds no program marrowdex/mx"},
        {"mx not executable", [](auto &d) { chmod((d + "/marrowdex/mx").c_str(), 0644); }, 1, 1,
            "marrowdex/mx: is not executable"},
        {"a link too long",
            [](auto &d) { fs::create_symlink(std::string(1024, 'a'), d + "/marrowdex/long"); }, 1,
            1, "marrowdex/long: a symbolic link whose target is not 1 to 1023 bytes long"},
        {"an empty directory", [](auto &d) { fs::create_directory(d + "/marrowdex/empty"); }, 0, 1,
            "warning: marrowdex/empty: an empty directory"},
        {"a set-user-ID file", [](auto &d) { chmod((d + "/marrowdex/lib/data").c_str(), 04755); },
            0, 1, "warning: marrowdex/lib/data: its set-user-ID"},
        {"a FIFO", [](auto &d) { mkfifo((d + "/marrowdex/fifo").c_str(), 0644); }, 0, 1,
            "warning: marrowdex/fifo: a FIFO"},
        {"a sticky directory", [](auto &d) { chmod((d + "/marrowdex/lib").c_str(), 01777); }, 0, 0,
            nullptr},
    };
    for (const TreeCase &c : cases) {
        SCOPED_TRACE(c.what);
        mxtest::TempDir u;
        const std::string d = u / "tree";
        // A fresh copy for each case, so that one case's damage doesn't reach the next.
        fs::copy(tree, d, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.change(d);
        for (bool strict : {false, true}) {
            std::vector<std::string> argv = {bin("mivo-ship"), "make"};
            if (strict)
                argv.push_back("--strict");
            argv.insert(argv.end(), {d, u / "inst"});
            mxtest::RunResult r = run(argv);
            EXPECT_EQ(r.code, strict ? c.strictCode : c.code) << r.err;
            if (c.message)
                EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            else
                EXPECT_EQ(r.err, "");
            // The installer exists exactly when the status is 0, and no inst.part may stay behind
            // either way.
            EXPECT_EQ(fs::exists(u / "inst"), r.code == 0);
            EXPECT_FALSE(fs::exists(u / "inst.part"));
            // Clears the first run's result, or the strict run's check for a missing file would
            // see it. Removing a file that isn't there is no error.
            fs::remove(u / "inst");
        }
    }
}

// A kit whose stub is an installer already, whose mivo is of another build, or whose stub
// is of another architecture than its folder, is refused.
TEST_F(Ship, KitsThatDoNotFitAreRefused)
{
    make(t / "inst");
    const std::string stub = readFile(kKit + "/" MX_ARCH "/installer-stub");
    const std::string mivo = readFile(kKit + "/" MX_ARCH "/mivo");
    std::string otherBuild = mivo;
    const size_t at = otherBuild.find("Marrowdex installer " MX_VERSION);
    ASSERT_NE(at, std::string::npos);
    // Alters one character of the version in place; the length stays the same, so nothing else in
    // the program moves.
    otherBuild[at + strlen("Marrowdex installer ")] = '9';
    const char *other = std::string(MX_ARCH) == "x86_64" ? "aarch64" : "x86_64";
    struct KitCase {
        const char *folder;
        std::string stub, mivo;
        const char *message;
    } cases[] = {
        {MX_ARCH, readFile(t / "inst"), mivo, "it is an installer already"},
        {MX_ARCH, stub, otherBuild, "mixes builds"},
        {other, stub, mivo, "is not for"},
    };
    for (const KitCase &c : cases) {
        SCOPED_TRACE(c.message);
        mxtest::TempDir k;
        writeFile(k / c.folder + "/installer-stub", c.stub, 0755);
        writeFile(k / c.folder + "/mivo", c.mivo, 0755);
        // --stubs points the tool at the kit just written instead of the build's own.
        mxtest::RunResult r =
            ship({"make", "--arch", c.folder, "--stubs", k.path, tree, t / "refused"}, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing made"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(t / "refused"));
    }
}

// With every program folder hidden (no compiler, assembler, linker or CMake to find), the
// tool still makes an installer of each kit the build has; the installers then work.
TEST_F(Ship, MakesWithoutBuildTools)
{
    if (!mxtest::isRoot())
        GTEST_SKIP() << "hiding the program folders needs a mount namespace, so root";
    std::vector<std::string> arches = {MX_ARCH};
    const char *other = std::string(MX_ARCH) == "x86_64" ? "aarch64" : "x86_64";
    if (fs::exists(kKit + "/" + other + "/installer-stub"))
        arches.push_back(other);
    for (const std::string &arch : arches) {
        SCOPED_TRACE(arch);
        mxtest::ChildOptions o;
        o.env = {"PATH=/usr/bin:/bin"};
        // Hides the folders in the child's namespace only; the test itself and the installers it
        // runs later still see them.
        o.prep = [] {
            if (unshare(CLONE_NEWNS) != 0)
                return std::string("no private mount namespace: ") + strerror(errno);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make the mounts private: ") + strerror(errno);
            // Folders this system lacks are skipped, since there is nothing to mount on. An empty
            // tmpfs covers each of the others.
            for (const char *dir :
                {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/lib/gcc", "/usr/libexec"})
                if (fs::is_directory(dir) && mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0)
                    return std::string("cannot hide ") + dir + ": " + strerror(errno);
            return std::string();
        };
        mxtest::ChildResult r = mxtest::runChild(
            {bin("mivo-ship"), "make", "--arch", arch, tree, t / ("inst-" + arch)}, {}, o);
        if (r.code == mxtest::kChildSkip)
            GTEST_SKIP() << r.err;
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string image = readFile(t / ("inst-" + arch));
        EXPECT_EQ(gunzip(members(image).one), readFile(kKit + "/" + arch + "/mivo"));
        EXPECT_EQ(ship({"check", t / ("inst-" + arch)}).out, t / ("inst-" + arch) + ": holds\n");
        // Another architecture's runs where the kernel hands it to an emulator.
        if (arch != MX_ARCH && !fs::exists("/proc/sys/fs/binfmt_misc/qemu-" + arch))
            continue;
        // The installer gets a PATH folder made with sh alone, and a temporary directory for each
        // architecture, so that the check for leftovers sees this run's files only.
        const std::string path = mxtest::toolFolder(t / "path", {"sh"}), tmp = t / ("tmp-" + arch);
        fs::create_directories(tmp);
        mxtest::RunResult i = run({t / ("inst-" + arch), t / ("dest-" + arch)}, "", t.path,
            {"PATH=" + path, "TMPDIR=" + tmp, "MX_NOLINKS=1"});
        EXPECT_EQ(i.code, 0) << i.err;
        EXPECT_TRUE(fs::is_empty(tmp)) << "the installer cleans up";
    }
}

// cmake --install puts the tool, its page and every kit below the prefix, where the
// installed tool finds its kit without being told: the same bytes as the built one.
TEST_F(Ship, TheInstalledToolFindsItsKit)
{
    char *cmake = which("cmake");
    // Must come before the string is built, as a std::string can't be made from a null pointer.
    // The path is copied and then freed, because which hands over memory that the caller owns.
    ASSERT_TRUE(cmake) << "cmake is not on PATH";
    const std::string tool = cmake;
    free(cmake);
    mxtest::TempDir prefix;
    mxtest::RunResult r = run({tool, "--install", MX_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(prefix / "share/man/man1/mivo-ship.1"));
    EXPECT_EQ(mxtest::modeOf(prefix / "lib/mivo-ship/STUBS/" MX_ARCH "/installer-stub"), "755");
    const std::string built = make(t / "built");
    // Run without --stubs, so the kit must be found from the tool's own installation.
    r = run({prefix / "bin/mivo-ship", "make", tree, t / "installed"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(readFile(t / "installed") == built);
}

// Help and version go to stdout with status 0. An unknown verb gives status 2, unlike the 1 of a
// failed job, with the hint on stderr and stdout left empty.
TEST_F(Ship, HelpAndVersionAsGnuToolsAnswer)
{
    mxtest::RunResult help = ship({"--help"});
    EXPECT_EQ(help.out.rfind("usage: mivo-ship make", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(ship({"--version"}).out, "mivo-ship " MX_VERSION " for Linux " MX_ARCH "\n");
    mxtest::RunResult bad = ship({"frobnicate"}, 2);
    EXPECT_NE(bad.err.find("Try 'mivo-ship --help'"), std::string::npos);
    EXPECT_EQ(bad.out, "");
}

}  // namespace
