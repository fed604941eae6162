/* Preloaded into Wine's processes for the Windows build's tests on virtual
 * hidraw nodes. libudev accepts a device folder only where /sys is sysfs, and
 * in the test's mount namespace the hidraw class and the device folders are
 * tmpfs mounts under /sys. This reports such a tmpfs as sysfs; every other
 * answer, and every call outside /sys, is the kernel's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

static int UnderSys(const char *path) {
    return path != NULL && (strcmp(path, "/sys") == 0 || strncmp(path, "/sys/", 5) == 0);
}

static int FdUnderSys(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    return UnderSys(path);
}

#define AS_SYSFS(buf)                                             \
    do {                                                          \
        if ((buf)->f_type == TMPFS_MAGIC) (buf)->f_type = SYSFS_MAGIC; \
    } while (0)

/* Each wrapper calls the next definition of its own name. */
#define PATH_WRAPPER(name, type)                                  \
    int name(const char *path, type *buf) {                       \
        static int (*next)(const char *, type *);                 \
        if (next == NULL) next = dlsym(RTLD_NEXT, #name);         \
        const int result = next(path, buf);                       \
        if (result == 0 && UnderSys(path)) AS_SYSFS(buf);         \
        return result;                                            \
    }
#define FD_WRAPPER(name, type)                                    \
    int name(int fd, type *buf) {                                 \
        static int (*next)(int, type *);                          \
        if (next == NULL) next = dlsym(RTLD_NEXT, #name);         \
        const int result = next(fd, buf);                         \
        if (result == 0 && FdUnderSys(fd)) AS_SYSFS(buf);         \
        return result;                                            \
    }

PATH_WRAPPER(statfs, struct statfs)
PATH_WRAPPER(statfs64, struct statfs64)
FD_WRAPPER(fstatfs, struct statfs)
FD_WRAPPER(fstatfs64, struct statfs64)
