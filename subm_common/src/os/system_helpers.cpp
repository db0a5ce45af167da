#include "os/system_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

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

int64_t MulDiv64(int64_t a, int64_t b, int64_t c) {
    if (c == 0) {
        return 0;
    }
    // 128-bit division truncates toward zero.
    return ClampToInt64(static_cast<i128>(a) * b / c);
}

int64_t MulShr64(int64_t a, int64_t b, uint8_t n) {
    if (n >= 127) {
        return 0;
    }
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
    return 0x80000000LL;
}

uint32_t SetTimerServicesResolution(uint32_t) {
    return 0;
}
void RevertTimerServicesResolution() {}

bool EnumareteNetworkInterfaces(std::vector<IfAddr>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char address[32];
        char netmask[32];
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

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

int32_t StatusToResult(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

int32_t ExecShellCommand(const std::string& command, std::string& output) {
    output.clear();
    errno = 0;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return ErrnoOr(ENOMEM);
    }
    char buf[1024];
    for (;;) {
        const size_t n = fread(buf, 1, 1023, pipe);
        output.append(buf, n);
        if (n < 1023) {
            if (ferror(pipe) && errno == EINTR) {
                clearerr(pipe);
                continue;
            }
            break;
        }
    }
    errno = 0;
    const int status = pclose(pipe);
    if (status == -1) {
        return ErrnoOr(ECHILD);
    }
    return StatusToResult(status);
}

int32_t ExecProgram(const std::string& program, const std::vector<std::string>& args, std::string& output) {
    output.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        return rc;
    }
    // dup2 clears close-on-exec on the child's copy.
    rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return StatusToResult(status);
}

bool CThreadPool::_DoQueueUserWorkItem(void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    sched_param param{};
    param.sched_priority = 0;
    // Ordinary scheduling even when the caller runs real-time.
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
              pthread_attr_setschedpolicy(&attr, SCHED_OTHER) == 0 &&
              pthread_attr_setschedparam(&attr, &param) == 0;
    if (ok) {
        pthread_t thread;
        ok = pthread_create(&thread, &attr, fn, arg) == 0;
    }
    pthread_attr_destroy(&attr);
    return ok;
}

}  // namespace os
