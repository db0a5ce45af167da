/*
 * Checks where and when a Core::BaseBrain runs event handlers and marshalled functions: before
 * Start, while its queue thread runs, and after Stop. Handlers and functions record into locked
 * logs or captured variables, often while a second thread makes the calls, and the test compares
 * the records afterwards. Stop drains the queue, so what was posted to a running brain is complete
 * once it returns. The process log is shared between tests, so the tests that count its records
 * clear it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "CoreEvents.h"
#include "EventWaiter.h"
#include "IEventQueue.h"
#include "RecordingDebugLog.h"
#include "brain_test_util.h"
#include "stats/Statistics.h"

namespace core_base_brain_test {

using namespace std::chrono_literals;

// Each brain over a storage folder of its own, without time events, so that only the events a
// test posts are delivered.
struct TestBrainFolder {
    karbis_test::BrainTestFolder Folder;
};

// Base classes are built in the order listed, so Folder exists before Folder.Info() is handed to
// Core::BaseBrain, and it is destroyed after the brain. As a plain member it would be built too
// late.
class TestBrain : private TestBrainFolder, public Core::BaseBrain {
public:
    TestBrain() : Core::BaseBrain(Folder.Info()) {}
    using BaseBrain::SetSyncCallTimeout;
    std::thread::id QueueThreadId() { return EventQueue().GetQueueThreadId(); }
    // Counts what the queue delivered: the life cycle test reads 2 for the start event and one
    // marshalled call, while the stop event that ran on the caller's thread is not in the number.
    int32_t DeliveredEvents() { return BrainEventsStatistic().GetStatData(false).Steps; }
};

// What one handler call saw.
struct HandlerCall {
    std::thread::id Thread;
    // Worked out while the handler runs; a later comparison would use whatever queue thread id the
    // brain reports by then.
    bool OnQueueThread = false;
};

// Handlers add on the queue thread or on the caller's thread while the test may read from another,
// so both sides take the mutex.
class CallRecorder {
public:
    void Add(TestBrain& brain) {
        std::lock_guard<std::mutex> lock(_mutex);
        _calls.push_back({std::this_thread::get_id(), brain.QueueThreadId() == std::this_thread::get_id()});
    }
    // Returns a copy, so the caller can index and loop over it without holding the lock.
    std::vector<HandlerCall> Calls() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

private:
    mutable std::mutex _mutex;
    std::vector<HandlerCall> _calls;
};

// Same locking as CallRecorder, for texts; the order of the items is the order in which the Add
// calls got the lock.
class StringLog {
public:
    void Add(std::string s) {
        std::lock_guard<std::mutex> lock(_mutex);
        _items.push_back(std::move(s));
    }
    std::vector<std::string> Items() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _items;
};

// Counts records, not occurrences: a record that holds the part twice still adds 1.
size_t CountLogRecordsContaining(const std::wstring& part) {
    size_t n = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        n += text.find(part) != std::wstring::npos ? 1 : 0;
    return n;
}

// Runs f on a new thread and joins it.
void OnOtherThread(const std::function<void()>& f) {
    // The new thread is neither the test's thread nor the queue thread, so a call made in f comes
    // from outside the brain. The join makes f's writes to captured locals visible to the test
    // once this returns.
    std::thread t(f);
    t.join();
}

enum class BrainPhase { BeforeStart, Running, AfterStop };
enum class BrainCall { SyncFire, AsyncFire, Marshalled };
// The two BeforeReturn values require the work to be finished when the call returns. QueueLater
// requires only that it ran on the queue thread by the end of the test, because an asynchronous
// event may already have run at return.
enum class WhereItRan { CallerBeforeReturn, QueueBeforeReturn, QueueLater, Never };

struct BrainThreadingCase {
    const char* name;
    BrainPhase phase;
    BrainCall call;
    WhereItRan expected;
};

constexpr uint32_t kProbeEvent = 42;

class BrainThreadingTable : public ::testing::TestWithParam<BrainThreadingCase> {};

// Brings the brain into the wanted phase, makes one call from another thread, notes how much had
// run at its return, then drains the queue and compares thread and count with the row.
TEST_P(BrainThreadingTable, WhereAndWhenTheWorkRuns) {
    const BrainThreadingCase& c = GetParam();
    TestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    CallRecorder recorder;
    brain.AddEventHandler(kProbeEvent, [&](const Sync::Event&) { recorder.Add(brain); });
    if (c.phase != BrainPhase::BeforeStart) {
        ASSERT_TRUE(brain.Start().IsOk());
    }
    if (c.phase == BrainPhase::AfterStop)
        brain.Stop();

    // Saved inside the thread, because its id can't be asked for after the join.
    std::thread::id caller;
    size_t callsAtReturn = 0;
    OnOtherThread([&] {
        caller = std::this_thread::get_id();
        switch (c.call) {
            case BrainCall::SyncFire:
                brain.FireSyncEvent(kProbeEvent);
                break;
            case BrainCall::AsyncFire:
                brain.FireAsyncEvent(kProbeEvent);
                break;
            case BrainCall::Marshalled:
                // Records by itself and fires no event, so the probe handler stays silent and the
                // count is still 1.
                brain.DoVoidFuncSync([&] { recorder.Add(brain); });
                break;
        }
        // Read on the calling thread directly after the call: 1 proves that the work did not
        // merely get queued.
        callsAtReturn = recorder.Calls().size();
    });

    // Let anything queued run: a brain that never started starts now; Stop drains.
    if (c.phase != BrainPhase::Running) {
        // A stopped brain is started a second time too. That gives an event fired after Stop the
        // chance to run, so a count of 0 in the Never case shows it was discarded and not just
        // held back.
        ASSERT_TRUE(brain.Start().IsOk());
    }
    brain.Stop();

    const std::vector<HandlerCall> calls = recorder.Calls();
    switch (c.expected) {
        case WhereItRan::CallerBeforeReturn:
            ASSERT_EQ(callsAtReturn, 1u);
            // The size is asserted before calls[0] is read; a failed assertion leaves the test
            // body instead of indexing an empty vector.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].Thread, caller);
            EXPECT_FALSE(calls[0].OnQueueThread);
            break;
        case WhereItRan::QueueBeforeReturn:
            ASSERT_EQ(callsAtReturn, 1u);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_TRUE(calls[0].OnQueueThread);
            break;
        case WhereItRan::QueueLater:
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_TRUE(calls[0].OnQueueThread);
            break;
        case WhereItRan::Never:
            EXPECT_EQ(calls.size(), 0u);
            break;
    }
}

// Three phases times three calls. The synchronous fire and the marshalled function share their
// expectation in each phase: the caller's thread without a running queue, the queue thread with
// one. The asynchronous fire differs: before Start it is kept until the queue runs, after Stop it
// is lost.
INSTANTIATE_TEST_SUITE_P(
    All, BrainThreadingTable,
    ::testing::Values(
        BrainThreadingCase{"BeforeStartSync", BrainPhase::BeforeStart, BrainCall::SyncFire,
                           WhereItRan::CallerBeforeReturn},
        BrainThreadingCase{"BeforeStartAsync", BrainPhase::BeforeStart, BrainCall::AsyncFire, WhereItRan::QueueLater},
        BrainThreadingCase{"BeforeStartMarshalled", BrainPhase::BeforeStart, BrainCall::Marshalled,
                           WhereItRan::CallerBeforeReturn},
        BrainThreadingCase{"RunningSync", BrainPhase::Running, BrainCall::SyncFire, WhereItRan::QueueBeforeReturn},
        BrainThreadingCase{"RunningAsync", BrainPhase::Running, BrainCall::AsyncFire, WhereItRan::QueueLater},
        BrainThreadingCase{"RunningMarshalled", BrainPhase::Running, BrainCall::Marshalled,
                           WhereItRan::QueueBeforeReturn},
        BrainThreadingCase{"AfterStopSync", BrainPhase::AfterStop, BrainCall::SyncFire, WhereItRan::CallerBeforeReturn},
        BrainThreadingCase{"AfterStopAsync", BrainPhase::AfterStop, BrainCall::AsyncFire, WhereItRan::Never},
        BrainThreadingCase{"AfterStopMarshalled", BrainPhase::AfterStop, BrainCall::Marshalled,
                           WhereItRan::CallerBeforeReturn}),
    [](const auto& info) { return std::string(info.param.name); });

// A synchronous call made on the brain thread can't be posted and waited for, since the thread
// that would run it is the one waiting. It has to run in place, which the recorded order proves.
TEST(CoreBaseBrain, NestedSynchronousCallsRunInPlaceOnTheBrainThread) {
    TestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    StringLog order;
    std::atomic<int> offQueue{0};
    auto note = [&](const char* what) {
        // Counts notes made off the queue thread; the final check for 0 covers handlers and
        // marshalled functions alike.
        if (brain.QueueThreadId() != std::this_thread::get_id())
            ++offQueue;
        order.Add(what);
    };
    brain.AddEventHandler(43, [&](const Sync::Event&) { note("h43"); });
    ASSERT_TRUE(brain.Start().IsOk());

    OnOtherThread([&] {
        brain.DoVoidFuncSync([&] {
            note("outer");
            // Queued behind everything, while the synchronous calls below run at once.
            brain.DoVoidFuncAsync([&] { note("async"); });
            brain.DoVoidFuncSync([&] { note("inner"); });
            brain.FireSyncEvent(43);
            // Registration on the brain thread takes effect at once, so the fire below reaches
            // h44. After the removal the same event adds nothing, which is why "h44" appears once
            // in the expected list.
            const Sync::EventHandlerId id = brain.AddEventHandler(44, [&](const Sync::Event&) { note("h44"); });
            brain.FireSyncEvent(44);
            EXPECT_TRUE(brain.RemoveEventHandler(id));
            brain.FireSyncEvent(44);
            note("end");
        });
    });
    // Drains the queue, so "async" is in the log before it is compared. It comes last because it
    // could start only after the outer function had returned.
    brain.Stop();
    EXPECT_EQ(order.Items(), (std::vector<std::string>{"outer", "inner", "h43", "h44", "end", "async"}));
    EXPECT_EQ(offQueue.load(), 0);
}

TEST(CoreBaseBrain, ExceptionOfAMarshalledFunctionReachesTheCaller) {
    TestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());
    OnOtherThread([&] {
        try {
            // Thrown on the brain thread and raised again in the caller with its type kept,
            // otherwise the catch below would not match.
            brain.DoVoidFuncSync([] { throw std::runtime_error("no such block"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no such block");
        }
        // The brain thread went on.
        bool ran = false;
        // Would not set the flag if the exception had ended the queue thread.
        brain.DoVoidFuncSync([&] { ran = true; });
        EXPECT_TRUE(ran);
    });
    brain.Stop();
}

// Callers that give up leave nothing behind that the late work could write into: their
// results and wait state are shared with the posted functions (checked by ASan).
TEST(CoreBaseBrain, TimedOutCallsReturnEmptyResultsAndLateCompletionIsHarmless) {
    // The count of time-out records below must cover this test's calls alone.
    karbis_test::ProcessLog()->Clear();
    TestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    // Short, because three calls below wait it out one after another, about 300 ms in total.
    brain.SetSyncCallTimeout(100ms);
    ASSERT_TRUE(brain.Start().IsOk());
    EventWaiter blocked, release;
    // Occupies the brain thread until release is notified, so whatever is posted meanwhile stays
    // queued.
    brain.DoVoidFuncAsync([&] {
        blocked.NotifyOne();
        release.Wait();
    });
    // Without this wait the calls below could be posted before the brain thread is known to be
    // held, and the test would not show what blocked it.
    ASSERT_TRUE(blocked.WaitFor(10s));

    std::atomic<int> lateHandlerCalls{0};
    OnOtherThread([&] {
        auto local = std::make_unique<std::string>("caller's own data");
        // The caller gets the empty id on time-out, yet the posted registration stays queued and
        // is carried out later. The handler captures only the atomic, which outlives the brain
        // thread's late work.
        const Sync::EventHandlerId id =
            brain.AddEventHandler(50, [&lateHandlerCalls](const Sync::Event&) { ++lateHandlerCalls; });
        EXPECT_EQ(id, Sync::EventHandlerId());
        EXPECT_FALSE(brain.RemoveEventHandler(Sync::EventHandlerId{50, 999}));
        const auto start = std::chrono::steady_clock::now();
        // Returns normally after the time-out; the exception is thrown later, when no caller is
        // left to receive it.
        brain.DoVoidFuncSync([] { throw std::runtime_error("thrown after the caller left"); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    });
    // One record each for the registration, the removal and the marshalled function.
    EXPECT_EQ(CountLogRecordsContaining(L"Reply timeout"), 3u);

    // The late work runs now, after its callers are gone.
    release.NotifyOne();
    // Queued behind the three late functions, so its completion shows that they have run,
    // including the one that throws.
    bool ranAfter = false;
    OnOtherThread([&] { brain.DoVoidFuncSync([&] { ranAfter = true; }); });
    EXPECT_TRUE(ranAfter);
    // Reaches the handler although its caller never got a usable id for it.
    brain.FireSyncEvent(50);
    EXPECT_EQ(lateHandlerCalls.load(), 1) << "the late registration is done on the brain thread";
    brain.Stop();
}

// A call whose posted function is discarded unrun (here: no built-in handler, as without Init)
// returns at once instead of waiting out the time-out.
TEST(CoreBaseBrain, DroppedCallReturnsWithoutWaitingOutTheTimeout) {
    karbis_test::ProcessLog()->Clear();
    TestBrain brain;
    // Far above the 30 s bound checked below, so a call that waited out its time-out could not
    // pass.
    brain.SetSyncCallTimeout(60s);
    ASSERT_TRUE(brain.Start().IsOk());
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    OnOtherThread([&] { brain.DoVoidFuncSync([&] { ran = true; }); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Returning early must not be mistaken for success: the function was never run, and the log
    // record is the only sign of it for the caller.
    EXPECT_FALSE(ran);
    EXPECT_EQ(CountLogRecordsContaining(L"Reply timeout: the call was dropped before it ran"), 1u);
    brain.Stop();
}

// The brain is never started, so each FireSyncEvent runs its handlers on the test's own thread,
// and the plain locals they capture need no lock.
TEST(CoreBaseBrain, HandlersRunInRegistrationOrderAndMayRemoveThemselvesOrLaterOnes) {
    TestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    StringLog calls;
    // Declared ahead of the handlers, which capture them by reference and read the ids only when
    // they run, after the assignments below.
    Sync::EventHandlerId first, second, third, added;
    bool firstRemoval = false;
    first = brain.AddEventHandler(7, [&](const Sync::Event&) {
        calls.Add("first");
        firstRemoval = brain.RemoveEventHandler(first);
    });
    second = brain.AddEventHandler(7, [&](const Sync::Event&) {
        calls.Add("second");
        // True in the first dispatch only, so the removal and the new registration happen once.
        if (added == Sync::EventHandlerId()) {
            EXPECT_TRUE(brain.RemoveEventHandler(third));
            added = brain.AddEventHandler(7, [&](const Sync::Event&) { calls.Add("added"); });
        }
    });
    third = brain.AddEventHandler(7, [&](const Sync::Event&) { calls.Add("third"); });
    brain.AddEventHandler(8, [&](const Sync::Event&) { calls.Add("other id"); });
    EXPECT_EQ(first.EventId, 7u);
    EXPECT_LT(first.HandlerNumber, second.HandlerNumber);
    EXPECT_LT(second.HandlerNumber, third.HandlerNumber);

    brain.FireSyncEvent(9);  // no handlers: nothing happens
    brain.FireSyncEvent(7);
    // "third" was removed before its turn and is skipped. "added" was registered during the
    // dispatch and has to wait for the next one.
    EXPECT_EQ(calls.Items(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(firstRemoval);
    // Removing the same id twice, or a number that was never given out, reports false.
    EXPECT_FALSE(brain.RemoveEventHandler(first));
    EXPECT_FALSE(brain.RemoveEventHandler(third));
    EXPECT_FALSE(brain.RemoveEventHandler(Sync::EventHandlerId{7, 12345}));
    EXPECT_GT(added.HandlerNumber, third.HandlerNumber) << "numbers are never reused";

    brain.FireSyncEvent(7);
    EXPECT_EQ(calls.Items(), (std::vector<std::string>{"first", "second", "second", "added"}));
}

// A handler removes the one after it, or itself, and fires its own event again: the nested
// dispatch skips the removed ones and must not unlink the holder that the outer dispatch
// stands on (checked by ASan).
TEST(CoreBaseBrain, NestedDispatchOfTheSameEventAfterRemovals) {
    TestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());
    int firstCalls = 0, secondCalls = 0, selfCalls = 0, lastCalls = 0;
    Sync::EventHandlerId second, self;
    // Registers on the brain thread, the same thread that later runs the handlers and changes the
    // plain int counters. The test reads them after Stop.
    brain.DoVoidFuncSync([&] {
        brain.AddEventHandler(11, [&](const Sync::Event& e) {
            // Only the first call removes and fires again; without the condition the nesting would
            // not end.
            if (++firstCalls == 1) {
                EXPECT_TRUE(brain.RemoveEventHandler(second));
                brain.FireSyncEvent(std::make_shared<Sync::Event>(e.GetId()));
            }
        });
        second = brain.AddEventHandler(11, [&](const Sync::Event&) { ++secondCalls; });
        self = brain.AddEventHandler(11, [&](const Sync::Event& e) {
            if (++selfCalls == 1) {
                EXPECT_TRUE(brain.RemoveEventHandler(self));
                brain.FireSyncEvent(std::make_shared<Sync::Event>(e.GetId()));
            }
        });
        brain.AddEventHandler(11, [&](const Sync::Event&) { ++lastCalls; });
    });
    // Two separate dispatches from the queue: the first does the removals and the nesting, the
    // second shows the state left behind.
    brain.FireAsyncEvent(11);
    brain.FireAsyncEvent(11);
    brain.Stop();
    EXPECT_EQ(firstCalls, 4);   // outer, nested from itself, nested from self, second event
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(selfCalls, 1);
    // In the first event the dispatch nested from self reaches it, then the one nested from the
    // first handler, then the outer one, which makes 3. The second event adds the fourth.
    EXPECT_EQ(lastCalls, 4);
}

TEST(CoreBaseBrain, LifeCycleEventsQueueThreadChecksAndEventStatistic) {
    karbis_test::ProcessLog()->Clear();
    TestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    CallRecorder started, stopping;
    // Registered before Start, so the start event finds its handler.
    brain.AddEventHandler(Sync::EventIds::ServiceStarted, [&](const Sync::Event&) { started.Add(brain); });
    brain.AddEventHandler(Sync::EventIds::ServiceStopping, [&](const Sync::Event&) { stopping.Add(brain); });

    bool otherThreadBeforeStart = false;
    OnOtherThread([&] { otherThreadBeforeStart = brain.IsBrainQueueThread(); });
    // With no queue thread yet, the check accepts whichever thread asks.
    EXPECT_TRUE(otherThreadBeforeStart);
    EXPECT_TRUE(brain.IsBrainQueueThread());

    ASSERT_TRUE(brain.Start().IsOk());
    bool onQueue = false;
    OnOtherThread([&] {
        EXPECT_FALSE(brain.IsBrainQueueThread());
        // The one call that breaks the condition: it writes a log record and execution goes on.
        brain.AssertBrainQueueThread();
        brain.DoVoidFuncSync([&] {
            onQueue = brain.IsBrainQueueThread();
            brain.AssertBrainQueueThread();  // silent here
        });
    });
    EXPECT_TRUE(onQueue);
    const std::vector<karbis_test::RecordingDebugLog::Record> records = karbis_test::ProcessLog()->Records();
    size_t asserts = 0;
    for (const auto& r : records) {
        // rfind with position 0 matches only at the start of the text, so records that mention
        // ASSERT further on are passed over.
        if (r.Text.rfind(L"ASSERT(", 0) != 0)
            continue;
        ++asserts;
        EXPECT_EQ(r.Level, 0);
        // Contains the asserted expression and the method name word for word, so renaming either
        // in the brain means changing this text. The line number that follows the file name is
        // left unchecked.
        const std::wstring head =
            L"ASSERT(brain_queue_thread_id == std::thread::id() || brain_queue_thread_id == "
            L"std::this_thread::get_id()) Method=AssertBrainQueueThread File='";
        EXPECT_EQ(r.Text.substr(0, head.size()), head);
        EXPECT_NE(r.Text.find(L"CoreBaseBrain.cpp' Line="), std::wstring::npos) << r.Text;
    }
    EXPECT_EQ(asserts, 1u);

    brain.Stop();
    // After Stop the check accepts other threads again, as it did before Start.
    EXPECT_TRUE(brain.IsBrainQueueThread());
    ASSERT_EQ(started.Calls().size(), 1u);
    EXPECT_TRUE(started.Calls()[0].OnQueueThread);
    // The stop handlers ran on the caller's thread before Stop returned.
    ASSERT_EQ(stopping.Calls().size(), 1u);
    EXPECT_EQ(stopping.Calls()[0].Thread, std::this_thread::get_id());
    // 110002 and the marshalled call were delivered by the queue and timed.
    EXPECT_EQ(brain.DeliveredEvents(), 2);
}

}  // namespace core_base_brain_test
