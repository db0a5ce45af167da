#pragma once

// Thin thread object over POSIX threads with a flag-based start/stop protocol, plus the
// process-wide thread services: sleeping, the kernel thread id and real-time scheduling.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace os {

// Scheduling class of a thread. Values other than those listed act as DispatchNormal.
enum DispatchClass : int32_t {
    DispatchNormal = 0,       // ordinary time-sharing
    DispatchRealtimeRR = 1,   // real-time, time-sliced among equal priorities
    DispatchRealtimeFifo = 2  // real-time first-in first-out
};

// Relative priority kept by the thread object. It has no effect on this platform.
enum ThreadPriority : int32_t {
    ThreadPriorityIdle = 0,
    ThreadPriorityLowest = 1,
    ThreadPriorityBelowNormal = 2,
    ThreadPriorityNormal = 3,
    ThreadPriorityAboveNormal = 4,
    ThreadPriorityHighest = 5,
    ThreadPriorityTimeCritical = 6
};

// Base of a thread whose work is ThreadBody(). One controlling thread calls StartThread,
// StopThread and the destructor; the body polls IsStopRequested() to end in time.
//
// A derived class must stop its thread in its own destructor (StopThread) when ThreadBody uses
// members of the derived class: the base destructor runs after those members are gone.
class MyThread {
public:
    MyThread();
    virtual ~MyThread();

    MyThread(const MyThread&) = delete;
    MyThread& operator=(const MyThread&) = delete;

    void SetPriority(ThreadPriority priority);
    // Used by the next start.
    void SetDispatch(DispatchClass cls);
    // Final: StartThread refuses from now on.
    void SetStartRejectMode();

    // Starts a new thread running ThreadBody. If a thread is still active, returns true at once
    // with pollPeriodMs 0; otherwise waits in steps of pollPeriodMs until it has ended, joins it
    // and starts a new one. False when start is rejected or the thread cannot be created.
    bool StartThread(uint32_t pollPeriodMs);
    // Requests the stop, waits (steps of pollPeriodMs; 0 polls without pausing) until the body
    // has returned, then joins the thread.
    void StopThread(uint32_t pollPeriodMs);

    bool IsStopRequested() const { return m_stopRequest.load(); }
    bool IsStarting() const { return m_starting.load(); }
    bool IsRunning() const { return m_running.load(); }
    // Starting, running or not yet stopped.
    bool IsActive() const { return m_starting.load() || m_running.load() || m_stopRequest.load(); }
    bool IsStartRejected() const { return m_startReject.load(); }
    // The body ended with an exception (its text is GetErrorText()).
    bool HasException() const { return m_exception.load(); }
    int32_t GetExitCode() const { return m_exitCode.load(); }
    std::string GetErrorText() const;
    ThreadPriority GetPriority() const { return m_priority; }
    DispatchClass GetDispatch() const { return m_dispatch; }

    // Sleeps ms milliseconds, resuming after signals. False when the sleep fails otherwise.
    static bool Sleep(uint64_t ms);
    // Kernel thread id of the caller, as the debug log prints it.
    static int64_t GetCurId();

    static int _NativeClass(DispatchClass cls);
    static int _NativePriority(ThreadPriority priority);

    // Does nothing on this platform; 0.
    static int64_t MakeCurrentProcessRealtime(DispatchClass cls);
    // Switches the calling thread to the class's policy at the policy's maximum priority plus
    // offset (offset 0 or negative). 0 on success, otherwise the system error number; then the
    // thread keeps running at ordinary priority. Either way the thread is marked real-time for
    // the debug log (rtlog::MarkThisThreadRealtime).
    static int64_t MakeCurrentThreadRealtime(DispatchClass cls, int32_t priorityOffset);
    // The static priority MakeCurrentThreadRealtime requests: max + offset within [min, max].
    static int RealtimePriority(int minPriority, int maxPriority, int32_t priorityOffset);

protected:
    virtual int32_t ThreadBody() = 0;

    bool _DoStartThread();
    void _DoCloseHandle();
    void _DoSetThreadPriority() {}
    void _ThreadBodyWrapper();
    static void* _ThreadBodyStab(void* self);
    // Marks the object as going away and waits until the thread has ended and is joined.
    void _WaitForEndOnDestroy();

    pthread_t m_handle = 0;
    ThreadPriority m_priority = ThreadPriorityNormal;
    DispatchClass m_dispatch = DispatchNormal;
    // A derived class may set this before starting: the thread is then never joined.
    bool m_detached = false;

private:
    std::atomic<bool> m_starting{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequest{false};
    std::atomic<bool> m_startReject{false};
    std::atomic<bool> m_exception{false};
    std::atomic<int32_t> m_exitCode{0};
    mutable std::mutex m_errorTextMutex;
    std::string m_errorText;
};

// A thread that runs a callback. An empty callback ends the thread with the
// bad-function-call exception recorded as its error.
class MyThreadCb : public MyThread {
public:
    explicit MyThreadCb(std::function<int32_t()> callback);
    ~MyThreadCb() override;

protected:
    int32_t ThreadBody() override;

private:
    std::function<int32_t()> m_callback;
};

}  // namespace os
