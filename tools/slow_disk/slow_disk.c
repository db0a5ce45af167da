// A busy disk for the tests: preloaded into the service, it makes every fsync, fdatasync and
// syncfs (a flush of a whole file system) take the milliseconds written in the file that
// KARBIS_SLOW_DISK_FILE names (read on each call, so a test can make the disk slow once the
// service has started; no file or no number: no delay), then does the real call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long DelayMs(void) {
    const char* name = getenv("KARBIS_SLOW_DISK_FILE");
    if (name == NULL || name[0] == '\0')
        return 0;
    const int saved = errno;
    long ms = 0;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[16];
        const ssize_t n = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (n > 0) {
            text[n] = '\0';
            ms = strtol(text, NULL, 10);
        }
    }
    errno = saved;
    return ms > 0 && ms < 60000 ? ms : 0;
}

static void Wait(void) {
    const long ms = DelayMs();
    if (ms == 0)
        return;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    const int saved = errno;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

typedef int (*FdCall)(int);

// The real call of that name, after the delay.
static int Delayed(FdCall* real, const char* name, int fd) {
    if (*real == NULL)
        *real = (FdCall)dlsym(RTLD_NEXT, name);
    Wait();
    return (*real)(fd);
}

int fsync(int fd) {
    static FdCall real = NULL;
    return Delayed(&real, "fsync", fd);
}

int fdatasync(int fd) {
    static FdCall real = NULL;
    return Delayed(&real, "fdatasync", fd);
}

int syncfs(int fd) {
    static FdCall real = NULL;
    return Delayed(&real, "syncfs", fd);
}
