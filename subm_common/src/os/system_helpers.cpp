/*
 * Collects system services: scaled integer arithmetic, sleeping, error code tests, the list of
 * IPv4 interfaces, running child programs and starting detached threads. The arithmetic works in
 * 128 bits and clamps the result to the return type. Both ways of running a program build an
 * argument list and share one routine, which spawns the child, gathers its output through a pipe
 * within the given limits and reaps it. A thread's start data passes on the heap to a trampoline,
 * which frees it before calling the work function.
 */
#include "os/system_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "debuglog/StackTraceLogger.h"

extern char** environ;

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Limits the value instead of letting the cast drop its high bits.
int64_t ClampToInt64(i128 v) {
    if (v > static_cast<i128>(INT64_MAX)) {
        return INT64_MAX;
    }
    if (v < static_cast<i128>(INT64_MIN)) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(v);
}

}  // namespace

// The product of two 64-bit values always fits 128 bits, so only the quotient can be out of range:
// 10^18 * 100 / 10 is 10^19 and becomes INT64_MAX. MulDiv64(-7, 1, 2) is -3. A zero divisor gives
// 0.
int64_t MulDiv64(int64_t a, int64_t b, int64_t c) {
    if (c == 0) {
        return 0;
    }
    // 128-bit division truncates toward zero.
    return ClampToInt64(static_cast<i128>(a) * b / c);
}

int64_t MulShr64(int64_t a, int64_t b, uint8_t n) {
    // The product's magnitude is at most 2^126, so dividing it by 2^127 or more gives 0; 1 << 127
    // would also not fit the signed type.
    if (n >= 127) {
        return 0;
    }
    // Division rounds toward zero where a right shift of a negative value would round down: -5
    // with n = 1 gives -2, not -3.
    return ClampToInt64(static_cast<i128>(a) * b / (static_cast<i128>(1) << n));
}

uint64_t MulDiv6432(uint64_t a, uint32_t b, uint32_t c) {
    if (c == 0) {
        return 0;
    }
    const u128 q = static_cast<u128>(a) * b / c;
    return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
}

int64_t MulDiv6432(int64_t a, uint32_t b, uint32_t c) {
    if (c == 0) {
        return 0;
    }
    return ClampToInt64(static_cast<i128>(a) * b / c);
}

// 2500000 becomes 2 s and 500000000 ns. A signal handler can end the sleep early; the result is
// then -1 with errno EINTR, and the remaining time is not slept.
int SleepMicrosec(uint64_t us) {
    timespec req;
    req.tv_sec = static_cast<time_t>(us / 1000000);
    req.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return nanosleep(&req, nullptr);
}

namespace os {

int64_t GetLastSysErrCode() {
    return errno;
}
bool isSuccess(int64_t code) {
    return code == 0;
}
bool isPathOrFileNotFound(int64_t code) {
    return code == ENOTDIR;
}
bool isAccessDenied(int64_t code) {
    return code == EACCES;
}
bool isNoMoreFiles(int64_t code) {
    return code == 0;
}
bool isRecoverableScanDir(int64_t) {
    return false;
}
bool isInvalid(int64_t code) {
    return code == getInvalidSysErrCode();
}
int64_t getInvalidSysErrCode() {
    // As a 64-bit value this is +2147483648, one more than the largest int, so no errno value can
    // equal it.
    return 0x80000000LL;
}

uint32_t SetTimerServicesResolution(uint32_t) {
    return 0;
}
void RevertTimerServicesResolution() {}

// Appends to `out` without clearing it, one element per IPv4 address, so an interface with two
// addresses appears twice. Entries whose address or netmask cannot be turned into text are left
// out.
bool EnumareteNetworkInterfaces(std::vector<IfAddr>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test has to come before
        // the family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char address[32];
        char netmask[32];
        // NI_NUMERICHOST gives the dotted form without a name lookup; at most 15 characters and a
        // NUL, it fits the 32 bytes.
        if (getnameinfo(it->ifa_addr, sizeof(sockaddr_in), address, sizeof(address), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            continue;
        }
        if (it->ifa_netmask == nullptr || getnameinfo(it->ifa_netmask, sizeof(sockaddr_in), netmask,
                                                      sizeof(netmask), nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        out.push_back(IfAddr{it->ifa_name != nullptr ? it->ifa_name : "", address, netmask});
    }
    freeifaddrs(list);
    return true;
}

namespace {

int32_t StatusToResult(int status) {
    // Exit status 0 gives 0; another exit status or death by a signal gives -1, so the child's own
    // exit code is not passed on.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

namespace {

// Monotonic, so setting the wall clock does not move a running deadline.
int64_t SpawnNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts the child with its standard output on a pipe, reads it within the limits and reaps it.
int32_t SpawnAndCollect(const char* path, char* const argv[], bool stdinFromNull, std::string& output,
                        const ExecLimits& limits) {
    output.clear();
    int fds[2];
    // Close-on-exec keeps both pipe ends out of programs that other threads start meanwhile; a
    // stray copy of the write end would hold back the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        return rc;
    }
    posix_spawnattr_t attr;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        close(fds[1]);
        return rc;
    }
    // The crash handler ignores the quit signals, and worker threads block them: a child must
    // not inherit either, or nothing could stop it.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(&attr, &none);
    }
    if (rc == 0) {
        // Group 0 makes the child the leader of a new group whose number is its pid; the
        // kill(-pid) below relies on this.
        rc = posix_spawnattr_setpgroup(&attr, 0);
    }
    if (rc == 0) {
        // The attributes set above take effect only through these flags.
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    // dup2 clears close-on-exec on the child's copy.
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    if (rc == 0 && limits.JoinStandardError) {
        rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    }
    if (rc == 0 && stdinFromNull) {
        rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawnp(&pid, path, &actions, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read() would never report the end of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }

    int32_t bound = 0;  // EMSGSIZE or ETIMEDOUT once a limit was hit
    // A deadline of 0 stands for no time limit, and poll then waits with -1.
    const int64_t deadline = limits.TimeoutMs != 0 ? SpawnNowMs() + limits.TimeoutMs : 0;
    char buf[4096];
    for (;;) {
        int waitMs = -1;
        if (deadline != 0) {
            const int64_t left = deadline - SpawnNowMs();
            if (left <= 0) {
                bound = ETIMEDOUT;
                break;
            }
            // poll takes an int, so a long wait is cut into pieces of at most 1000 s; after each
            // the loop computes the rest anew.
            waitMs = static_cast<int>(left < 1000000 ? left : 1000000);
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            continue;  // the deadline is checked above
        }
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            // The output never exceeds the limit, so this cannot wrap. With a limit of 10000 and
            // 8192 bytes stored, room is 1808: reading 1808 bytes is accepted, reading 1809 stores
            // 1808 and ends with EMSGSIZE.
            const size_t room = limits.MaxOutputBytes - output.size();
            if (static_cast<size_t>(n) > room) {
                output.append(buf, room);
                bound = EMSGSIZE;
                break;
            }
            output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (bound != 0) {
        // The negative pid addresses the whole group, so processes the child started are killed
        // too, unless they moved to another group.
        kill(-pid, SIGKILL);
    }
    // Closed before the wait, so that a child still writing gets an error instead of blocking on a
    // full pipe.
    close(fds[0]);
    int status = 0;
    // Also reaps a killed child, which would otherwise remain as a zombie.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return bound != 0 ? bound : StatusToResult(status);
}

}  // namespace

// The shell interprets the whole command, including quotes, variables and pipes. The child keeps
// the caller's standard input.
int32_t ExecShellCommand(const std::string& command, std::string& output, const ExecLimits& limits) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
    return SpawnAndCollect("/bin/sh", argv, false, output, limits);
}

// No shell is involved, so each argument arrives unchanged, spaces and quotes included. A program
// name without a slash is searched for in PATH. Standard input is /dev/null, so the child cannot
// wait for input there.
int32_t ExecProgram(const std::string& program, const std::vector<std::string>& args, std::string& output,
                    const ExecLimits& limits) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // The pointers borrow the callers' strings, which outlive the call; the null at the end marks
    // the end of the list.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return SpawnAndCollect(program.c_str(), argv.data(), true, output, limits);
}

namespace {

struct PoolThreadStart {
    void* (*fn)(void*);
    void* arg;
};

void* PoolThreadTrampoline(void* start) {
    // Copied and freed first, so nothing leaks even if the work function ends the thread without
    // returning.
    const PoolThreadStart job = *static_cast<PoolThreadStart*>(start);
    delete static_cast<PoolThreadStart*>(start);
    // A stack overflow on this thread must still reach the fatal-signal handler.
    PrepareFatalSignalStack();
    return job.fn(job.arg);
}

}  // namespace

// True means only that the thread was started. It is detached, so it cannot be joined and the
// function's result is lost.
bool CThreadPool::_DoQueueUserWorkItem(void* (*fn)(void*), void* arg) {
    auto* start = new (std::nothrow) PoolThreadStart{fn, arg};
    if (start == nullptr) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
    sched_param param{};
    // SCHED_OTHER accepts no priority but 0.
    param.sched_priority = 0;
    // Ordinary scheduling even when the caller runs real-time.
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
              pthread_attr_setschedpolicy(&attr, SCHED_OTHER) == 0 &&
              pthread_attr_setschedparam(&attr, &param) == 0;
    if (ok) {
        pthread_t thread;
        // On success the new thread owns `start` and may already have freed it, so it is deleted
        // below only on failure.
        ok = pthread_create(&thread, &attr, &PoolThreadTrampoline, start) == 0;
    }
    pthread_attr_destroy(&attr);
    if (!ok) {
        delete start;
    }
    return ok;
}

}  // namespace os
