/*
 * Tests the one-shot timers of SimpleTimer: firing order, restart, cancelling, and destruction
 * during a callback. Callbacks run on a timer thread that the timers share, so a callback that
 * blocks holds back the others, and one test uses this to make two timers due together. Results
 * pass back through atomics, a locked log or event waiters, and the test thread waits for them
 * with a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventWaiter.h"
#include "SimpleTimer.h"

namespace simple_timer_test {

using namespace std::chrono_literals;

// Names of fired timers, in firing order.
class FireLog {
public:
    void Add(std::string name) {
        std::lock_guard<std::mutex> lock(_mutex);
        _names.push_back(std::move(name));
    }
    std::vector<std::string> Names() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _names;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _names;
};

// Waits (bounded) until the condition holds.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // Uses the steady clock, so a change of the system time can neither cut the wait short nor
    // stretch it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SimpleTimer, EqualDueTimesFireInStartOrderAndRestartMovesATimerBack) {
    FireLog log;
    cmn::SimpleTimerCb a([&] { log.Add("a"); });
    cmn::SimpleTimerCb b([&] { log.Add("b"); });
    cmn::SimpleTimerCb c([&] { log.Add("c"); });
    cmn::SimpleTimerCb d([&] { log.Add("d"); });
    cmn::SimpleTimerCb e([&] { log.Add("e"); });
    // e is the earliest, then restarted behind everything: its old due time fires nothing.
    ASSERT_TRUE(e.StartTimer(20));
    ASSERT_TRUE(a.StartTimer(80));
    ASSERT_TRUE(b.StartTimer(80));
    ASSERT_TRUE(c.StartTimer(80));
    ASSERT_TRUE(d.StartTimer(40));
    EXPECT_EQ(e.TimerState(), cmn::SimpleTimer::StateStarted);
    // Starting a started timer replaces its due time: e moves from 20 ms to 200 ms and fires once,
    // last. a, b and c share a delay of 80 ms and keep their start order, while d at 40 ms comes
    // first.
    ASSERT_TRUE(e.StartTimer(200));
    ASSERT_TRUE(WaitUntil([&] { return log.Names().size() == 5; }));
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"d", "a", "b", "c", "e"}));
    EXPECT_EQ(a.TimerState(), cmn::SimpleTimer::StateStopped);
}

TEST(SimpleTimer, ZeroDelayFiresPromptlyAndShortDelaysWaitTheMinimum) {
    // -1 stands for "not fired yet", since a measured time cannot be negative.
    std::atomic<int64_t> firedAfterUs{-1};
    auto start = std::chrono::steady_clock::now();
    cmn::SimpleTimerCb timer([&] {
        firedAfterUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                           .count();
    });
    ASSERT_TRUE(timer.StartTimer(0));
    ASSERT_TRUE(WaitUntil([&] { return firedAfterUs.load() >= 0; }));
    EXPECT_LT(firedAfterUs.load(), 500000);

    // 3 ms ahead: the thread sleeps its minimum of 10 ms first.
    firedAfterUs = -1;
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(timer.StartTimer(3));
    ASSERT_TRUE(WaitUntil([&] { return firedAfterUs.load() >= 0; }));
    // Only the lower bound is checked: a timer may be late, but never early.
    EXPECT_GE(firedAfterUs.load(), 3000);
}

TEST(SimpleTimer, CancelStopsAStartedTimerOnly) {
    std::atomic<int> fired{0};
    cmn::SimpleTimerCb timer([&] { ++fired; });
    EXPECT_FALSE(timer.CancelTimer());
    ASSERT_TRUE(timer.StartTimer(30));
    EXPECT_TRUE(timer.CancelTimer());
    EXPECT_EQ(timer.TimerState(), cmn::SimpleTimer::StateStopped);
    EXPECT_FALSE(timer.CancelTimer());
    // Five times the delay, so a timer that survived the cancel would have fired by now.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fired.load(), 0);
}

TEST(SimpleTimer, CancelAndDestroyDuringARunningCallback) {
    EventWaiter entered, release;
    std::atomic<bool> finished{false};
    auto timer = std::make_unique<cmn::SimpleTimerCb>([&] {
        entered.NotifyOne();
        release.Wait();
        // Keeps the callback running a little after its release, so a SyncDestroy that did not
        // wait would find finished still false.
        std::this_thread::sleep_for(20ms);
        finished = true;
    });
    ASSERT_TRUE(timer->StartTimer(0));
    ASSERT_TRUE(entered.WaitFor(5s));
    EXPECT_EQ(timer->TimerState(), cmn::SimpleTimer::StateCallbackRunning);
    // The callback is running: nothing to cancel, and it completes.
    EXPECT_FALSE(timer->CancelTimer());

    std::thread destroyer([&] {
        timer->SyncDestroy();
        EXPECT_TRUE(finished.load()) << "SyncDestroy returned while the callback still ran";
    });
    // Gives the other thread time to enter SyncDestroy while the callback is still held.
    std::this_thread::sleep_for(30ms);
    release.NotifyOne();
    destroyer.join();
    EXPECT_EQ(timer->TimerState(), cmn::SimpleTimer::StateDestroyed);
    // Destroyed is final: the object still answers calls but cannot be started again.
    EXPECT_FALSE(timer->StartTimer(10));
    EXPECT_FALSE(timer->CancelTimer());
    timer.reset();
}

TEST(SimpleTimer, CallbackThatRearmsItselfFiresAgain) {
    std::atomic<int> fired{0};
    cmn::SimpleTimerCb timer;
    timer.SetCallback([&] {
        // Rearms after the first and second firing and stops at the third, about 45 ms after the
        // start.
        if (++fired < 3) {
            EXPECT_TRUE(timer.StartTimer(15));
        }
    });
    ASSERT_TRUE(timer.StartTimer(15));
    // The count reaches 3 while the callback is still running, so the stopped state has to be
    // waited for as well.
    ASSERT_TRUE(WaitUntil([&] { return fired.load() == 3 && timer.TimerState() == cmn::SimpleTimer::StateStopped; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.load(), 3);
}

// A callback may destroy its own timer and another one that fired in the same pass without
// waiting for itself; the one not yet run is not run, and the thread touches neither again.
TEST(SimpleTimer, CallbackDestroysItselfAndATimerOfTheSamePass) {
    std::atomic<int> secondRan{0};
    EventWaiter done;
    // Held by pointer so that the callback of the first timer can delete it.
    auto second = std::make_unique<cmn::SimpleTimerCb>([&] { ++secondRan; });
    cmn::SimpleTimerCb first;
    first.SetCallback([&] {
        first.SyncDestroy();
        second.reset();
        done.NotifyOne();
    });
    // While a blocker holds the thread, both come due: the next pass fires first, then second.
    EventWaiter blocked, unblock;
    cmn::SimpleTimerCb blocker([&] {
        blocked.NotifyOne();
        unblock.Wait();
    });
    ASSERT_TRUE(blocker.StartTimer(0));
    ASSERT_TRUE(blocked.WaitFor(5s));
    ASSERT_TRUE(first.StartTimer(0));
    ASSERT_TRUE(second->StartTimer(0));
    // Both zero delays run out while the blocker still holds the thread, which puts the two timers
    // into one pass.
    std::this_thread::sleep_for(5ms);
    unblock.NotifyOne();
    ASSERT_TRUE(done.WaitFor(5s));
    EXPECT_EQ(first.TimerState(), cmn::SimpleTimer::StateDestroyed);
    EXPECT_FALSE(first.StartTimer(1));

    // The thread goes on serving other timers.
    std::atomic<bool> later{false};
    cmn::SimpleTimerCb third([&] { later = true; });
    ASSERT_TRUE(third.StartTimer(5));
    ASSERT_TRUE(WaitUntil([&] { return later.load(); }));
    // Checked after a later timer has fired: by then the thread is past the pass that contained
    // second, so a wrong call would have been counted.
    EXPECT_EQ(secondRan.load(), 0);
}

}  // namespace simple_timer_test
