/*
 * Runs real threads through os::MyThread and os::MyThreadCb to check starting, stopping,
 * restarting, exit codes, recorded exceptions, destruction, scheduling and signal stacks. The
 * usual path is to start a body, wait with WaitFor until an atomic or a state query shows how far
 * it got, call StopThread, then read the results. Bodies report through atomics, or through plain
 * locals that the test reads only after a join, so assertions do not race with them.
 */
#include "os/MyThread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "os/system_helpers.h"
#include "workflow/BackgroundWorker.h"

namespace {

// Waits (generously) until pred holds; false on time-out.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps changes of the wall clock from shortening or stretching the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // The deadline is looked at only after pred has failed, so a condition that already holds
        // gives true even with a limit of zero.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Loops until asked to stop; counts how many bodies ran.
class LoopThread : public os::MyThread {
public:
    // The thread has to end here, while the LoopThread part of the object still exists: ThreadBody
    // is this class's override and uses runs, and both are gone once the base destructor runs.
    ~LoopThread() override { StopThread(1); }
    std::atomic<int> runs{0};

protected:
    int32_t ThreadBody() override {
        // Counted before the loop, so a test can see that a body has begun while it is still
        // looping.
        ++runs;
        while (!IsStopRequested()) {
            Sleep(1);
        }
        return 7;
    }
};

}  // namespace

TEST(MyThread, StartWithZeroPollWhileRunningStartsNothingNew) {
    LoopThread t;
    ASSERT_TRUE(t.StartThread(0));
    ASSERT_TRUE(WaitFor([&] { return t.IsRunning(); }));
    // Starting while the body runs still answers true; the unchanged count of 1 is what shows that
    // no second body began.
    EXPECT_TRUE(t.StartThread(0));
    EXPECT_EQ(t.runs.load(), 1);

    t.StopThread(1);
    EXPECT_FALSE(t.IsRunning());
    // The stop request must not outlive the stop: carried over into the next body, it would end
    // that loop at its first check.
    EXPECT_FALSE(t.IsStopRequested());
    EXPECT_EQ(t.GetExitCode(), 7);
    EXPECT_FALSE(t.HasException());

    // Ended and joined: a new start runs the body again.
    ASSERT_TRUE(t.StartThread(5));
    // The count adds up over starts, so 2 means the second body has been entered.
    ASSERT_TRUE(WaitFor([&] { return t.runs.load() == 2; }));
    t.StopThread(0);
    EXPECT_FALSE(t.IsActive());
}

TEST(MyThread, StartWithPollPeriodWaitsForRunningBodyThenStartsAgain) {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    os::MyThreadCb t([&] {
        ++runs;
        // The first body is held here until the releaser thread sets the flag. The flag stays set,
        // so the second body counts itself and returns at once.
        while (!release.load()) {
            os::MyThread::Sleep(1);
        }
        return 0;
    });
    ASSERT_TRUE(t.StartThread(0));
    ASSERT_TRUE(WaitFor([&] { return t.IsRunning(); }));

    std::atomic<bool> secondStartReturned{false};
    std::thread releaser([&] {
        os::MyThread::Sleep(50);
        // Checked before the release: a true value here would mean that the second start returned
        // while the first body was still held.
        EXPECT_FALSE(secondStartReturned.load());
        release.store(true);
    });
    // With a poll period of 5 the call has to outlast the first body, which ends only after the
    // releaser's 50 ms sleep, and then start the second one.
    EXPECT_TRUE(t.StartThread(5));
    secondStartReturned.store(true);
    releaser.join();
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 2; }));
    t.StopThread(1);
}

TEST(MyThread, StartRejectModeRefusesToStart) {
    LoopThread t;
    t.SetStartRejectMode();
    // Both forms of start, without and with a poll period, must refuse; the run count of 0
    // confirms that the body was never entered.
    EXPECT_FALSE(t.StartThread(0));
    EXPECT_FALSE(t.StartThread(5));
    EXPECT_FALSE(t.IsActive());
    EXPECT_EQ(t.runs.load(), 0);
}

TEST(MyThread, BodyExceptionIsRecordedWithItsText) {
    struct Case {
        const char* name;
        std::function<int32_t()> body;
        const char* text;
    } cases[] = {
        {"standard", []() -> int32_t { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"integer", []() -> int32_t { throw 42; }, "Unrecognized exception"},
        {"empty callback", std::function<int32_t()>(), "bad_function_call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A standard exception is expected to give its what() text, while a thrown int has none
        // and gets the fixed wording. Calling an empty std::function throws
        // std::bad_function_call, whose text in libstdc++ is the one in the table.
        os::MyThreadCb t(c.body);
        ASSERT_TRUE(t.StartThread(0));
        // The body does not look at the stop request, so stopping right after the start still lets
        // it reach its throw, and the result is read once the thread has ended.
        t.StopThread(1);
        EXPECT_TRUE(t.HasException());
        EXPECT_EQ(t.GetErrorText(), c.text);
    }
}

TEST(MyThread, NextStartClearsPreviousException) {
    // The flag lets one callback throw in the first run and return 3 in the second, so both runs
    // use the same thread object.
    std::atomic<bool> fail{true};
    os::MyThreadCb t([&]() -> int32_t {
        if (fail.load()) {
            throw std::runtime_error("first");
        }
        return 3;
    });
    ASSERT_TRUE(t.StartThread(0));
    t.StopThread(1);
    ASSERT_TRUE(t.HasException());
    fail.store(false);
    ASSERT_TRUE(t.StartThread(1));
    t.StopThread(1);
    EXPECT_FALSE(t.HasException());
    EXPECT_EQ(t.GetErrorText(), "");
    EXPECT_EQ(t.GetExitCode(), 3);
}

TEST(MyThread, DestructorStopsAndJoinsRunningBody) {
    std::atomic<bool> ended{false};
    {
        auto* self = new os::MyThreadCb(nullptr);
        delete self;  // never started: nothing to wait for
        // The body needs the thread object it is itself passed to, so it goes through this
        // pointer, which is set before StartThread and is therefore never null in the body. Being
        // declared before t, it also outlives t, whose destructor waits for the body.
        os::MyThreadCb* tp = nullptr;
        os::MyThreadCb t([&] {
            while (!tp->IsStopRequested()) {
                os::MyThread::Sleep(1);
            }
            ended.store(true);
            return 0;
        });
        tp = &t;
        ASSERT_TRUE(t.StartThread(0));
        // Without this wait the scope could end before the body runs, and the destructor would not
        // be tested against a running thread.
        ASSERT_TRUE(WaitFor([&] { return t.IsRunning(); }));
    }
    EXPECT_TRUE(ended.load());
}

TEST(MyThread, RealtimePriorityIsCountedDownFromMaximumWithinRange) {
    struct Case {
        int min, max;
        int32_t offset;
        int expected;
    } cases[] = {
        {1, 99, 0, 99},   {1, 99, -3, 96}, {1, 99, -10, 89},      {1, 99, 5, 99},
        {1, 99, -200, 1}, {0, 0, -10, 0},  {1, 99, INT32_MIN, 1}, {1, 99, INT32_MAX, 99},
    };
    // The expected value is max plus offset, held within min and max: 99 - 3 = 96, 99 + 5 stays
    // 99, and 99 - 200 = -101 becomes 1. With INT32_MAX the plain int sum would overflow, so the
    // limits have to hold there too.
    for (const Case& c : cases) {
        EXPECT_EQ(os::MyThread::RealtimePriority(c.min, c.max, c.offset), c.expected)
            << c.min << ".." << c.max << " offset " << c.offset;
    }
}

TEST(MyThread, DispatchClassMapsToNativePolicy) {
    EXPECT_EQ(os::MyThread::_NativeClass(os::DispatchNormal), SCHED_OTHER);
    EXPECT_EQ(os::MyThread::_NativeClass(os::DispatchRealtimeRR), SCHED_RR);
    EXPECT_EQ(os::MyThread::_NativeClass(os::DispatchRealtimeFifo), SCHED_FIFO);
    // A value other than the three above has to fall back to the normal policy.
    EXPECT_EQ(os::MyThread::_NativeClass(static_cast<os::DispatchClass>(7)), SCHED_OTHER);
    EXPECT_EQ(os::MyThread::_NativePriority(os::ThreadPriorityHighest), 0);
    EXPECT_EQ(os::MyThread::MakeCurrentProcessRealtime(os::DispatchRealtimeFifo), 0);
}

// The thread only looks at its own policy and returns at once: it never spins at real-time
// priority. Without the privilege the request fails with its error and the thread stays normal.
TEST(MyThread, MakeCurrentThreadRealtimeSucceedsOrReportsErrorAndStaysNormal) {
    // The value -1 is neither success nor one of the accepted errors, so a call that never stored
    // its result fails the test.
    int64_t rc = -1;
    int policy = -1;
    sched_param param{};
    std::thread t([&] {
        rc = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, -10);
        // On Linux a pid of 0 means the calling thread, so the policy and priority must be read
        // inside the thread that made the request.
        policy = sched_getscheduler(0);
        sched_getparam(0, &param);
    });
    t.join();
    if (rc == 0) {
        EXPECT_EQ(policy, SCHED_FIFO);
        // An offset of -10 counts down from the maximum: 99 - 10 = 89 with the usual Linux range.
        EXPECT_EQ(param.sched_priority, sched_get_priority_max(SCHED_FIFO) - 10);
    } else {
        EXPECT_TRUE(rc == EPERM || rc == EACCES) << rc;
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_EQ(param.sched_priority, 0);
    }
}

TEST(MyThread, SleepAndThreadIds) {
    EXPECT_TRUE(os::MyThread::Sleep(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(os::MyThread::Sleep(20));
    // Only the lower bound is checked, because a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    EXPECT_EQ(os::MyThread::GetCurId(), static_cast<int64_t>(gettid()));
    int64_t other = 0;
    std::thread t([&] { other = os::MyThread::GetCurId(); });
    t.join();
    EXPECT_NE(other, 0);
    EXPECT_NE(other, os::MyThread::GetCurId());
}

namespace {

// The alternate signal stack of the calling thread, or null when it has none.
void* MyThreadTestAltStack() {
    stack_t current{};
    // A null first argument makes sigaltstack only report the current setting; SS_DISABLE in the
    // flags means that no alternate stack is set.
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0)
        return nullptr;
    return current.ss_sp;
}

std::atomic<void*> g_myThreadTestPoolStack{nullptr};
std::atomic<bool> g_myThreadTestPoolDone{false};

void* MyThreadTestPoolBody(void*) {
    g_myThreadTestPoolStack.store(MyThreadTestAltStack());
    // Stored after the stack pointer, so whoever sees true here also sees the pointer.
    g_myThreadTestPoolDone.store(true);
    return nullptr;
}

}  // namespace

// A stack overflow is reported from the alternate signal stack: every thread the project starts
// needs one of its own, not only the thread that made the environment.
TEST(MyThread, EveryProjectThreadHasItsOwnAlternateSignalStack) {
    std::atomic<void*> threadStack{nullptr};
    {
        os::MyThreadCb thread([&] {
            threadStack.store(MyThreadTestAltStack());
            return 0;
        });
        ASSERT_TRUE(thread.StartThread(1));
        thread.StopThread(1);
    }
    EXPECT_NE(threadStack.load(), nullptr);
    // A non-null pointer alone could be a shared stack; differing from the test thread's own shows
    // that it is separate.
    EXPECT_NE(threadStack.load(), MyThreadTestAltStack());

    ASSERT_TRUE(os::CThreadPool::_DoQueueUserWorkItem(&MyThreadTestPoolBody, nullptr));
    // The queued item gives the test nothing to join, so the flag is the only sign that it has
    // finished.
    ASSERT_TRUE(WaitFor([] { return g_myThreadTestPoolDone.load(); }));
    EXPECT_NE(g_myThreadTestPoolStack.load(), nullptr);

    // Declared before the pool, so it is still there for a job that writes to it by reference
    // until the pool is gone.
    std::atomic<void*> jobStack{nullptr};
    os::BackgroundWorker pool(L"AltStackTest");
    pool.StartThreads(1);
    pool.AddJob(1, [&] { jobStack.store(MyThreadTestAltStack()); });
    pool.Wait(1, true);
    pool.StopThreads();
    EXPECT_NE(jobStack.load(), nullptr);
}
