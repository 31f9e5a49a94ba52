#include "libc/utils/dirs.h"

#include "libc/utils/lines.h"
#include "libc/utils/utils.h"
#include "libc/utils/xalloc.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kPathBuf = 1024;

// The numbers that this module's reports carry ("utils/dirs:42: name: error"). They are
// fixed parts of the output that users and tests read, not lines of this file: never
// replace them by __LINE__.
constexpr int kExamineRoot = 42;
constexpr int kRootTooLong = 50;   // a root name the path buffer cannot hold
constexpr int kEntryTooLong = 82;  // an entry's full name the path buffer cannot hold
constexpr int kExamineListed = 174;
constexpr int kOpenDir = 190;
constexpr int kExamineAfterReading = 201;

// A subdirectory met while its parent's entries were handed over; it is walked after
// all of them, with the status record taken then.
struct pending {
    char *name;
    struct stat sb;
};

bool sameListing(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_size == b.st_size;
}

int weight(const char *name)
{
    return (strchr(name, '.') == nullptr) + (strcmp(name, "SCCS") == 0);
}

}  // namespace

int walkdir(const char *dir, walkfn *fn, void *data)
{
    char path[kPathBuf];
    struct stat sb;

    if (lstat(dir, &sb) != 0) {
        my_perror("utils/dirs", kExamineRoot, dir);
        return -1;
    }
    if (strlen(dir) >= sizeof path) {
        errno = ENAMETOOLONG;
        my_perror("utils/dirs", kRootTooLong, dir);
        return 1;
    }
    strcpy(path, dir);
    int result = fn(path, &sb, data);
    if (result > 0)
        return result;
    if (!S_ISDIR(sb.st_mode) || result == -1)
        return 0;
    strcpy(path, dir);  // the callback may have written into the buffer
    return walksubdir(path, &sb, fn, data);
}

int walksubdir(char *path, struct stat *sb, walkfn *fn, void *data)
{
    char **names = readDirLines(path, sb);
    sortLines(names, walkdir_sort);
    int files = nLines(names);
    int links = (int)sb->st_nlink;  // after readDirLines, which refreshes sb on a change
    int dirs = 0;
    int result = 0;
    char **subdirs = nullptr;
    size_t len = strlen(path);
    struct stat st = {};  // one record for every entry, as the callback sees it

    int i = 1;
    for (; i <= files && result == 0; ++i) {
        char *name = names[i];
        // A name the path buffer cannot hold stops the walk rather than being cut
        // short or written past the buffer's end.
        if (len + 1 + strlen(name) >= kPathBuf) {
            std::string full = std::string(path) + "/" + name;
            errno = ENAMETOOLONG;
            my_perror("utils/dirs", kEntryTooLong, full.c_str());
            result = 1;
            break;
        }
        path[len] = '/';
        strcpy(path + len + 1, name);
        // Once the link count says no subdirectory is left, the rest need no lstat.
        if (links == 2 || lstat(path, &st) != 0)
            st.st_mode = 0;
        result = fn(path, &st, data);
        if (S_ISDIR(st.st_mode)) {
            ++dirs;
            if (links > 2)
                --links;
            if (result == 0) {
                auto *sub = static_cast<pending *>(xmalloc(sizeof(pending)));
                sub->name = name;
                sub->sb = st;
                subdirs = addLine(subdirs, sub);
                name = nullptr;
            }
        }
        if (result == -1)
            result = 0;
        free(name);
    }
    // A walk that stopped early leaves names that were never handed over.
    for (; i <= files; ++i)
        free(names[i]);
    freeLines(names, nullptr);
    path[len] = '\0';

    // A count still above 2 means subdirectories were announced but not found; a file
    // system that counts every entry passes through the second test. Another process
    // changed the directory: that stops the walk, for the caller to handle.
    if (result == 0 && links > 2 && links < files - dirs + 2) {
        fprintf(stderr,
            "walkdir() hit unexpected condition:\n\tdir=%s (links=%d files=%d dirs=%d)\n", path,
            links, files, dirs);
        result = 1;
    }

    for (int i = 1, n = nLines(subdirs); i <= n; ++i) {
        auto *sub = reinterpret_cast<pending *>(subdirs[i]);
        if (result == 0) {
            path[len] = '/';
            strcpy(path + len + 1, sub->name);  // it fitted when it was visited
            result = walksubdir(path, &sub->sb, fn, data);
        }
        free(sub->name);
        free(sub);
    }
    freeLines(subdirs, nullptr);
    path[len] = '\0';
    return result == -2 ? 0 : result;
}

int walkdir_sort(const void *a, const void *b)
{
    const char *x = *static_cast<char *const *>(a);
    const char *y = *static_cast<char *const *>(b);
    int wx = weight(x), wy = weight(y);
    if (wx != wy)
        return wy - wx;
    return strcmp(x, y);
}

char **readDirLines(const char *dir, struct stat *sb)
{
    // Reread until two looks at the directory agree: another process may be adding or
    // removing entries while it is read.
    for (;;) {
        DIR *d = opendir(dir);
        if (!d) {
            if (errno != ENOENT)
                my_perror("utils/dirs", kOpenDir, dir);
            return nullptr;
        }
        char **names = allocLines(16);
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            names = addLine(names, xstrdup(e->d_name));
        }
        closedir(d);

        struct stat now;
        if (lstat(dir, &now) != 0) {
            if (errno != ENOENT)
                my_perror("utils/dirs", kExamineAfterReading, dir);
            freeLines(names, free);
            return nullptr;
        }
        if (sameListing(now, *sb)) {
            uniqLines(names, free);
            return names;
        }
        freeLines(names, free);
        *sb = now;
    }
}

char **dir2Lines(const char *dir)
{
    struct stat sb;
    if (lstat(dir, &sb) != 0) {
        if (errno != ENOENT)
            my_perror("utils/dirs", kExamineListed, dir);
        return nullptr;
    }
    return readDirLines(dir, &sb);
}
