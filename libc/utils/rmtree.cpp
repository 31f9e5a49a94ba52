#include "libc/utils/rmtree.h"

#include "libc/utils/dirs.h"
#include "libc/utils/lines.h"
#include "libc/utils/smartrename.h"
#include "libc/utils/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int rmtree_entry(char *path, struct stat *sb, void *data)
{
    char ***dirs = static_cast<char ***>(data);

    if (S_ISDIR(sb->st_mode)) {
        // A directory we cannot read, write or enter could not be emptied.
        if ((sb->st_mode & 0700) != 0700)
            chmod(path, (sb->st_mode & 07777) | 0700);
        *dirs = addLine(*dirs, strdup(path));
        return 0;
    }
    // Links and unexamined entries (mode 0) are removed by name, never followed.
    if (smartUnlink(path) != 0) {
        my_perror("utils/rmtree", 39, path);
        return 1;
    }
    return 0;
}

int rmtree(const char *dir)
{
    char **dirs = nullptr;
    int result = walkdir(dir, rmtree_entry, &dirs);

    if (result == 0) {
        // Every directory was listed before the ones inside it.
        reverseLines(dirs);
        for (int i = 1, n = nLines(dirs); i <= n; ++i) {
            if (rmdir(dirs[i]) != 0) {
                result = 1;
                break;
            }
        }
    }
    freeLines(dirs, free);
    if (result != 0)
        fprintf(stderr, "rmtree(%s) failed.\n", dir);
    return result;
}
