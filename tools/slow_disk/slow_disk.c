// A busy disk for the tests: preloaded into the service, it makes every fsync and fdatasync take
// the milliseconds written in the file that KARBIS_SLOW_DISK_FILE names (read on each call, so a
// test can make the disk slow once the service has started; no file or no number: no delay),
// then does the real call.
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

int fsync(int fd) {
    static int (*real)(int) = NULL;
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    Wait();
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int) = NULL;
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    Wait();
    return real(fd);
}
