/*
 * Exercises a queue that hands posted events to its listeners on one worker thread, and the
 * one-signal waiter used to synchronise with it. Events may be posted before the start, by other
 * threads or by a listener during a delivery, and they arrive in posting order. Most queue tests
 * post, call Stop and then read what the listeners recorded: Stop on a running queue returns after
 * the pending events are delivered, which makes exact comparisons possible without sleeping.
 * Restarting, closing, changing the listener list and the idle timer are checked on top of that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventQueue.h"
#include "EventWaiter.h"
#include "IEventQueue.h"

namespace event_queue_test {

using namespace std::chrono_literals;

constexpr uint32_t kStartedMark = 999;  // recorded by the thread-started callback

// Records the ids it receives and the thread it received them on; optionally posts more events
// back into the queue from inside its OnEvent.
class RecordingListener : public Sync::IEventListener {
public:
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override {
        // Ids to post are copied out under the lock and posted after it is released, so the queue
        // is not called while _mutex is held.
        std::vector<uint32_t> repost;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _ids.push_back(event->GetId());
            _threads.push_back(std::this_thread::get_id());
            // Uses find and not operator[], which would insert an empty entry for each unknown id.
            auto found = RepostOn.find(event->GetId());
            if (found != RepostOn.end())
                repost = found->second;
        }
        for (uint32_t id : repost)
            Queue->OnEvent(std::make_shared<Sync::Event>(id));
    }
    // Adds an id without a thread entry, so Ids can be longer than Threads; the two must not be
    // matched by index.
    void Mark(uint32_t id) {
        std::lock_guard<std::mutex> lock(_mutex);
        _ids.push_back(id);
    }
    // Returns a copy, so a test can look at it while the worker goes on appending.
    std::vector<uint32_t> Ids() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _ids;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _threads;
    }
    size_t CountOf(uint32_t id) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<size_t>(std::count(_ids.begin(), _ids.end(), id));
    }

    // Must be set before delivery if RepostOn has entries; otherwise it may stay null, since it is
    // not touched.
    Sync::IEventQueue* Queue = nullptr;
    std::map<uint32_t, std::vector<uint32_t>> RepostOn;  // set before the queue starts

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex _mutex;
    std::vector<uint32_t> _ids;
    std::vector<std::thread::id> _threads;
};

void Post(Sync::IEventQueue& queue, uint32_t id) {
    queue.OnEvent(std::make_shared<Sync::Event>(id));
}

TEST(EventQueue, DeliversInPostingOrderIncludingEarlyAndListenerPostedEvents) {
    auto queue = Sync::EventQueueFactory::CreateEventQueue();
    RecordingListener listener;
    listener.Queue = queue.get();
    // Event 2 posts 100 and 101, and event 100 posts 102. Since 3, 4 and 5 are already waiting by
    // then, the new ones must line up behind them.
    listener.RepostOn[2] = {100, 101};
    listener.RepostOn[100] = {102};
    ASSERT_TRUE(queue->AddListener(&listener).IsOk());
    std::thread::id callbackThread;
    // Runs on the worker ahead of the first event. The variable it writes is read after Stop, when
    // the worker is done.
    queue->SetThreadStartedCallback([&] {
        callbackThread = std::this_thread::get_id();
        listener.Mark(kStartedMark);
    });
    for (uint32_t id = 1; id <= 5; ++id)
        Post(*queue, id);
    // A default-constructed id means that there is no worker; it is checked before the start and
    // again after Stop.
    EXPECT_EQ(queue->GetQueueThreadId(), std::thread::id());

    ASSERT_TRUE(queue->Start().IsOk());
    // Kept in a local because Stop resets the queue's own value, and the comparisons below come
    // after that.
    const std::thread::id worker = queue->GetQueueThreadId();
    EXPECT_NE(worker, std::thread::id());
    EXPECT_NE(worker, std::this_thread::get_id());
    // Stop lets the worker deliver everything pending, and what listeners post meanwhile.
    ASSERT_TRUE(queue->Stop(false).IsOk());
    EXPECT_EQ(queue->GetQueueThreadId(), std::thread::id());
    EXPECT_EQ(callbackThread, worker);
    // The mark comes first although 1 to 5 were posted before Start. Then 2 has queued 100 and 101
    // behind 5, and 100 has queued 102 behind 101.
    const std::vector<uint32_t> first = {kStartedMark, 1, 2, 3, 4, 5, 100, 101, 102};
    EXPECT_EQ(listener.Ids(), first);
    for (std::thread::id t : listener.Threads())
        EXPECT_EQ(t, worker);

    // Restarted, with a producer racing the worker.
    ASSERT_TRUE(queue->Start().IsOk());
    for (uint32_t id = 200; id < 2200; ++id)
        Post(*queue, id);
    ASSERT_TRUE(queue->Stop(false).IsOk());
    std::vector<uint32_t> expected = first;
    // The callback is kept across a restart and runs again, so a second mark stands before the
    // 2000 new ids.
    expected.push_back(kStartedMark);
    for (uint32_t id = 200; id < 2200; ++id)
        expected.push_back(id);
    EXPECT_EQ(listener.Ids(), expected);
}

// One row per combination of queue state and Stop argument, with the fate of events posted before
// and after that Stop.
struct EventQueueStopCase {
    const char* name;
    // Whether the queue is started before the first 50 events are posted.
    bool running;
    // The argument of the first Stop: true closes a running queue to later posts, false leaves it
    // accepting them.
    bool close;
    bool pendingDeliveredByStop;   // events posted before Stop
    bool laterDeliveredAfterStart; // an event posted after Stop, once the queue starts again
};

class EventQueueStopTable : public ::testing::TestWithParam<EventQueueStopCase> {};

TEST_P(EventQueueStopTable, PendingAndLaterEvents) {
    const EventQueueStopCase& c = GetParam();
    auto queue = Sync::EventQueueFactory::CreateEventQueue();
    RecordingListener listener;
    ASSERT_TRUE(queue->AddListener(&listener).IsOk());
    if (c.running) {
        ASSERT_TRUE(queue->Start().IsOk());
    }
    for (uint32_t id = 1; id <= 50; ++id)
        Post(*queue, id);
    ASSERT_TRUE(queue->Stop(c.close).IsOk());
    // A queue that was not running has no worker to deliver anything, so Stop succeeds and the
    // count is still 0.
    EXPECT_EQ(listener.Ids().size(), c.pendingDeliveredByStop ? 50u : 0u);

    // Posted while the queue is stopped. It is kept for the next start unless a running queue was
    // closed, in which case it is dropped.
    Post(*queue, 77);
    ASSERT_TRUE(queue->Start().IsOk());
    // Stopping again drains the queue, so the count of 77 is final and needs no waiting.
    ASSERT_TRUE(queue->Stop(false).IsOk());
    EXPECT_EQ(listener.CountOf(77), c.laterDeliveredAfterStart ? 1u : 0u);
    // A queue that never ran keeps what was posted before Stop for its first start.
    EXPECT_EQ(listener.CountOf(1), 1u);

    // Start re-opens a closed queue.
    ASSERT_TRUE(queue->Start().IsOk());
    Post(*queue, 88);
    // Closing refuses later posts but does not discard pending ones: 88 was posted before this
    // call and must arrive.
    ASSERT_TRUE(queue->Stop(true).IsOk());
    EXPECT_EQ(listener.CountOf(88), 1u);
}

// The last argument names the tests after the rows. GoogleTest wants these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    All, EventQueueStopTable,
    ::testing::Values(EventQueueStopCase{"NotRunningKeep", false, false, false, true},
                      EventQueueStopCase{"NotRunningCloseChangesNothing", false, true, false, true},
                      EventQueueStopCase{"RunningKeep", true, false, true, true},
                      EventQueueStopCase{"RunningClose", true, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventQueue, SecondStartFailsAndStopOnItsOwnWorkerIsRefused) {
    auto queue = Sync::EventQueueFactory::CreateEventQueue();
    ASSERT_TRUE(queue->Start().IsOk());
    ErrInfo again = queue->Start();
    EXPECT_FALSE(again.IsOk());
    EXPECT_EQ(again.GetErrorStr(), L"EventQueue already started");
    // An error that is not silenced would be written to the debug log when its object is
    // destroyed.
    again.Silent();

    // A listener that stops its own queue must get an error, not wait for itself.
    struct SelfStopper : Sync::IEventListener {
        Sync::IEventQueue* Queue = nullptr;
        std::wstring StopError;
        std::wstring StartError;
        // Lets the test thread wait for the worker to get through both calls.
        EventWaiter Done;
        void OnEvent(const std::shared_ptr<Sync::Event>&) override {
            // Runs on the worker itself. Waiting here for the worker to finish would block
            // forever, so an immediate error is the required answer.
            ErrInfo stop = Queue->Stop(true);
            StopError = stop.GetErrorStr();
            stop.Silent();
            ErrInfo start = Queue->Start();
            StartError = start.GetErrorStr();
            start.Silent();
            // Signalled last, so both texts are complete before the test thread reads them.
            Done.NotifyOne();
        }
    } stopper;
    stopper.Queue = queue.get();
    ASSERT_TRUE(queue->AddListener(&stopper).IsOk());
    Post(*queue, 1);
    // The time limit turns a missing signal into a failed assertion instead of an endless wait.
    ASSERT_TRUE(stopper.Done.WaitFor(10s));
    EXPECT_EQ(stopper.StopError, L"EventQueue cannot be stopped from its own worker thread");
    EXPECT_EQ(stopper.StartError, L"EventQueue already started");
    // The refused calls must leave the worker running; the stop from this thread below then
    // succeeds.
    EXPECT_NE(queue->GetQueueThreadId(), std::thread::id());

    ASSERT_TRUE(queue->Stop(true).IsOk());
    ASSERT_TRUE(queue->Start().IsOk());
    ASSERT_TRUE(queue->Stop(true).IsOk());
}

TEST(EventQueue, DelListenerRemovesOnlyTheFirstEqualEntry) {
    auto queue = Sync::EventQueueFactory::CreateEventQueue();
    RecordingListener a, b;
    ErrInfo missing = queue->DelListener(&a);
    EXPECT_FALSE(missing.IsOk());
    EXPECT_EQ(missing.GetErrorStr(), L"Can`t find listener for delete");
    missing.Silent();

    ASSERT_TRUE(queue->AddListener(&a).IsOk());
    ASSERT_TRUE(queue->AddListener(&b).IsOk());
    ASSERT_TRUE(queue->AddListener(&a).IsOk());
    // The list is a, b, a, and this leaves b, a. Removing both entries would give a no event, and
    // removing none would give it 5 twice.
    ASSERT_TRUE(queue->DelListener(&a).IsOk());
    ASSERT_TRUE(queue->Start().IsOk());
    Post(*queue, 5);
    ASSERT_TRUE(queue->Stop(true).IsOk());
    EXPECT_EQ(a.Ids(), std::vector<uint32_t>{5});
    EXPECT_EQ(b.Ids(), std::vector<uint32_t>{5});
}

// A listener that, on event 1, adds one listener and removes another (and itself): the queue
// goes on, and the changes apply from the next event.
class ListChangingListener : public Sync::IEventListener {
public:
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override {
        ids.push_back(event->GetId());
        if (event->GetId() != 1)
            return;
        // The delivery of event 1 is still under way here. Both list calls must work from inside
        // it without blocking on the queue's own worker.
        EXPECT_TRUE(queue->AddListener(added).IsOk());
        EXPECT_TRUE(queue->DelListener(removed).IsOk());
        EXPECT_TRUE(queue->DelListener(this).IsOk());
    }
    Sync::IEventQueue* queue = nullptr;
    Sync::IEventListener* added = nullptr;
    Sync::IEventListener* removed = nullptr;
    // Needs no lock: the test reads it after Stop, when the worker has finished.
    std::vector<uint32_t> ids;  // the worker's only
};

TEST(EventQueue, ListenerAddingAndRemovingListenersDuringADeliveryChangesTheNextOne) {
    auto queue = Sync::EventQueueFactory::CreateEventQueue();
    RecordingListener added, removed;
    ListChangingListener changer;
    changer.queue = queue.get();
    changer.added = &added;
    changer.removed = &removed;
    ASSERT_TRUE(queue->AddListener(&changer).IsOk());
    // Registered after the changer, so it is still due to get event 1 when it is taken off the
    // list. That it does get it shows that a delivery keeps to the list it began with.
    ASSERT_TRUE(queue->AddListener(&removed).IsOk());
    ASSERT_TRUE(queue->Start().IsOk());
    Post(*queue, 1);
    // Another thread changing the list meanwhile waits for a delivery under way, never
    // deadlocks; the listener gets what is posted after it was added.
    RecordingListener late;
    ASSERT_TRUE(queue->AddListener(&late).IsOk());
    Post(*queue, 2);
    ASSERT_TRUE(queue->Stop(true).IsOk());
    EXPECT_EQ(changer.ids, std::vector<uint32_t>{1});
    EXPECT_EQ(removed.Ids(), std::vector<uint32_t>{1});
    EXPECT_EQ(added.Ids(), std::vector<uint32_t>{2});
    // Event 1 may be delivered before or after late was added, so its full list is not fixed and
    // just event 2 is counted.
    EXPECT_EQ(late.CountOf(2), 1u);
}

TEST(EventQueue, IdleEventComesOnlyAfterAQuietPeriod) {
    constexpr uint32_t kTick = 7;
    auto queue = Sync::EventQueueFactory::CreateEventQueue();
    RecordingListener listener;
    ASSERT_TRUE(queue->AddListener(&listener).IsOk());
    // After 150 ms without an event the queue delivers this one itself, and repeats it while the
    // quiet lasts.
    queue->SetTimeout(150, std::make_shared<Sync::Event>(kTick));
    ASSERT_TRUE(queue->Start().IsOk());

    // Events every 10 ms for 600 ms: the idle period never passes.
    const auto busyEnd = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < busyEnd) {
        Post(*queue, 1);
        // A pause of 10 ms is far below the 150 ms period, so each post restarts the idle wait
        // well before it runs out.
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(listener.CountOf(kTick), 0u);

    // Quiet: about one tick per period.
    std::this_thread::sleep_for(800ms);
    const size_t ticks = listener.CountOf(kTick);
    // 800 ms hold five full periods of 150 ms. The range of 3 to 6 leaves room for a loaded
    // machine and for scheduling around the edges.
    EXPECT_GE(ticks, 3u);
    EXPECT_LE(ticks, 6u);

    // Switched off (from another thread here; notifying wakes the worker's current wait).
    queue->SetTimeout(0, nullptr);
    // Gives a tick that was already on its way time to arrive before the count is taken.
    std::this_thread::sleep_for(50ms);
    const size_t afterOff = listener.CountOf(kTick);
    // Two full periods: a timer still running would show up here.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.CountOf(kTick), afterOff);
    ASSERT_TRUE(queue->Stop(true).IsOk());
}

TEST(EventWaiter, SignalsAreConsumedByOneWaitAndCollapse) {
    EventWaiter waiter;
    // A zero time-out polls: it takes a signal if there is one and does not block.
    EXPECT_FALSE(waiter.WaitFor(0ms));
    waiter.NotifyOne();
    waiter.NotifyOne();
    waiter.Wait();  // returns at once
    EXPECT_FALSE(waiter.WaitFor(0ms)) << "two signals before a wait are one";

    waiter.NotifyOne();
    EXPECT_TRUE(waiter.WaitFor(0ms));
    EXPECT_FALSE(waiter.WaitFor(0ms));

    waiter.NotifyOne();
    // Reset throws away a signal nobody has waited for, so the next poll finds nothing.
    waiter.Reset();
    EXPECT_FALSE(waiter.WaitFor(0ms));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter.WaitFor(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    std::thread notifier([&] {
        // The delay makes it likely that the wait has begun, but the result does not depend on it,
        // because an early signal is kept until a wait takes it.
        std::this_thread::sleep_for(30ms);
        waiter.NotifyOne();
    });
    EXPECT_TRUE(waiter.WaitFor(std::chrono::seconds(10)));
    // The thread uses waiter by reference, so it must end before waiter goes out of scope.
    notifier.join();
}

}  // namespace event_queue_test
