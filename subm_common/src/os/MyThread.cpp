/*
 * Runs a virtual body on a POSIX thread and tracks its life through atomic flags. A start raises
 * the starting flag and creates the thread; the new thread swaps that flag for the running one,
 * calls the body, records its exit code or exception, and clears running last. A stop raises the
 * request, polls until both flags are down, and joins. The request is cooperative, so a body that
 * ignores it keeps the stopping thread waiting. The static functions serve the calling thread and
 * need no object.
 */
#include "os/MyThread.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "debuglog/RtLog.h"
#include "debuglog/StackTraceLogger.h"

namespace os {

MyThread::MyThread() = default;

MyThread::~MyThread() {
    _WaitForEndOnDestroy();
}

void MyThread::_WaitForEndOnDestroy() {
    // Starts are refused before the wait begins, so a later StartThread call cannot bring up a new
    // thread on an object that is going away.
    m_startReject.store(true);
    m_stopRequest.store(true);
    while (m_starting.load() || m_running.load()) {
        Sleep(1);
    }
    _DoCloseHandle();
    m_stopRequest.store(false);
}

void MyThread::SetPriority(ThreadPriority priority) {
    m_priority = priority;
}

void MyThread::SetDispatch(DispatchClass cls) {
    m_dispatch = cls;
}

void MyThread::SetStartRejectMode() {
    m_startReject.store(true);
}

std::string MyThread::GetErrorText() const {
    std::lock_guard<std::mutex> lock(m_errorTextMutex);
    return m_errorText;
}

bool MyThread::StartThread(uint32_t pollPeriodMs) {
    if (m_startReject.load()) {
        return false;
    }
    // A stop request that is still up counts as active too. This branch does not request a stop
    // itself, so with a nonzero period it waits for as long as the body chooses to run.
    if (IsActive()) {
        if (pollPeriodMs == 0) {
            return true;
        }
        while (IsActive()) {
            Sleep(pollPeriodMs);
        }
    }
    // A body that returned by itself leaves its thread unjoined; it is joined here before the
    // handle is overwritten, or its resources would leak.
    _DoCloseHandle();
    // Must be raised before the thread is created: the new thread clears it, and raising it
    // afterwards could undo that and leave the object starting forever.
    m_starting.store(true);
    if (!_DoStartThread()) {
        m_starting.store(false);
        return false;
    }
    return true;
}

// Must not be called from the body itself, which would wait for its own running flag to drop. The
// request is lowered only after the join, so the object counts as active until then and the next
// run does not see an old request.
void MyThread::StopThread(uint32_t pollPeriodMs) {
    m_stopRequest.store(true);
    while (m_starting.load() || m_running.load()) {
        if (pollPeriodMs != 0) {
            Sleep(pollPeriodMs);
        } else {
            std::this_thread::yield();
        }
    }
    _DoCloseHandle();
    m_stopRequest.store(false);
}

void MyThread::_DoCloseHandle() {
    if (m_handle != 0) {
        if (!m_detached) {
            pthread_join(m_handle, nullptr);
        }
        // Zeroing the handle makes a repeated call harmless, as joining the same thread twice is
        // undefined.
        m_handle = 0;
    }
}

bool MyThread::_DoStartThread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_attr_setdetachstate(
                  &attr, m_detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE) == 0 &&
              pthread_attr_setschedpolicy(&attr, _NativeClass(m_dispatch)) == 0;
    if (ok) {
        pthread_t handle = 0;
        ok = pthread_create(&handle, &attr, &MyThread::_ThreadBodyStab, this) == 0;
        if (ok) {
            m_handle = handle;
        }
    }
    pthread_attr_destroy(&attr);
    return ok;
}

void* MyThread::_ThreadBodyStab(void* self) {
    // A stack overflow on this thread must still reach the fatal-signal handler.
    PrepareFatalSignalStack();
    static_cast<MyThread*>(self)->_ThreadBodyWrapper();
    return nullptr;
}

void MyThread::_ThreadBodyWrapper() {
    m_exception.store(false);
    {
        std::lock_guard<std::mutex> lock(m_errorTextMutex);
        m_errorText.clear();
    }
    // Running before starting is cleared, so a poller never sees both clear while we start.
    m_running.store(true);
    m_starting.store(false);
    // An exception leaving a thread function would end the process, so it is caught and kept as
    // text. The exit code is then not written and still holds the value from an earlier run, or 0,
    // so HasException has to be checked first.
    try {
        m_exitCode.store(ThreadBody());
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(m_errorTextMutex);
        m_errorText = e.what();
        m_exception.store(true);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_errorTextMutex);
        m_errorText = "Unrecognized exception";
        m_exception.store(true);
    }
    // Last touch of the object: the owner may destroy it as soon as this is seen.
    m_running.store(false);
}

bool MyThread::Sleep(uint64_t ms) {
    if (ms == 0) {
        return true;
    }
    timespec req;
    req.tv_sec = static_cast<time_t>(ms / 1000);
    // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    req.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    timespec rem;
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR) {
            return false;
        }
        // Continuing with the remainder keeps signals from stretching the total sleep.
        req = rem;
    }
    return true;
}

int64_t MyThread::GetCurId() {
    return static_cast<int64_t>(syscall(SYS_gettid));
}

int MyThread::_NativeClass(DispatchClass cls) {
    switch (cls) {
        case DispatchRealtimeRR:
            return SCHED_RR;
        case DispatchRealtimeFifo:
            return SCHED_FIFO;
        default:
            return SCHED_OTHER;
    }
}

int MyThread::_NativePriority(ThreadPriority) {
    return 0;
}

int64_t MyThread::MakeCurrentProcessRealtime(DispatchClass) {
    return 0;
}

int MyThread::RealtimePriority(int minPriority, int maxPriority, int32_t priorityOffset) {
    // Summed in 64 bits so that an extreme offset cannot overflow before clamping. For a range of
    // 1 to 99, offset -10 gives 89, -200 gives 1 and +5 gives 99.
    int64_t p = static_cast<int64_t>(maxPriority) + priorityOffset;
    p = std::min<int64_t>(p, maxPriority);
    p = std::max<int64_t>(p, minPriority);
    return static_cast<int>(p);
}

int64_t MyThread::MakeCurrentThreadRealtime(DispatchClass cls, int32_t priorityOffset) {
    // Whether or not the priority can be raised, the thread is meant to be one that must not
    // block: its log records go through the real-time ring from now on.
    rtlog::MarkThisThreadRealtime();
    const int policy = _NativeClass(cls);
    const int minPriority = sched_get_priority_min(policy);
    const int maxPriority = sched_get_priority_max(policy);
    sched_param param{};
    param.sched_priority = RealtimePriority(minPriority, maxPriority, priorityOffset);
    if (sched_setscheduler(0, policy, &param) == 0) {
        return 0;
    }
    // Saved at once, because the fallback calls below may change errno.
    const int err = errno;
    // Fall back to the highest priority of the policy a fresh thread gets (ordinary: 0).
    pthread_attr_t attr;
    int fallbackPolicy = SCHED_OTHER;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_getschedpolicy(&attr, &fallbackPolicy);
        pthread_attr_destroy(&attr);
    }
    pthread_setschedprio(pthread_self(), sched_get_priority_max(fallbackPolicy));
    return err;
}

MyThreadCb::MyThreadCb(std::function<int32_t()> callback) : m_callback(std::move(callback)) {}

// The base destructor waits again, but by then the flags are down and the handle is 0, so it
// returns without blocking.
MyThreadCb::~MyThreadCb() {
    // The callback must outlive the thread that calls it.
    _WaitForEndOnDestroy();
}

int32_t MyThreadCb::ThreadBody() {
    return m_callback();
}

}  // namespace os
