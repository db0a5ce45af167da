/*
 * Exercises the locking and lifetime-counting classes with real threads: mutual exclusion,
 * optimistic reads that repeat when a write overlaps them, start-up and shutdown shared by several
 * users, and a mutex that lives as long as its reference count. Blocking is shown by holding a
 * lock or callback open, sleeping briefly, checking that the other thread has not got past, then
 * letting it go and joining it. Atomics carry the signals between running threads. Each successful
 * first-time or ensure call needs one matching release, or two where an extra reference was
 * requested, before the object counts as unused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/MyThread.h"
#include "os/SingleInitAndSingleTerm.h"
#include "os/SingletonMutexAllocator.h"
#include "os/SpinLock.h"

namespace locks_test {

namespace {

// Polls the predicate about once a millisecond and gives up after the limit, so a thread that
// never reaches the awaited state fails the test instead of hanging it. The predicate is tested
// before the clock, so a condition that already holds succeeds even with a zero limit.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(SpinLock, SerialisesIncrements) {
    SpinLock lock;
    // Deliberately neither atomic nor volatile: the lock alone protects it. If two threads were
    // ever inside together, increments could be lost and the total would fall below 4 * 20000 =
    // 80000.
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.Lock();
                ++counter;
                lock.Unlock();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
}

TEST(SeqLock, ReaderStartingDuringWriteWaitsForTheWriter) {
    SpinLockOneWriterSharedRead lock;
    lock.LockWrite();
    std::atomic<bool> readBegun{false};
    // Starts odd so that the parity check after the join can pass only if BeginRead stored a new,
    // even value.
    uint32_t seq = 1;
    std::thread reader([&] {
        seq = lock.BeginRead();
        readBegun.store(true);
    });
    // Gives the reader time to reach BeginRead and be held there. A slow thread start cannot make
    // the next check fail, because the flag stays false in that case too.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(readBegun.load());
    lock.UnlockWrite();
    reader.join();
    EXPECT_EQ(seq % 2, 0u);
    EXPECT_TRUE(lock.IsReadOk(seq));
}

TEST(SeqLock, ReadOverlappedByWriteRepeatsItsCopy) {
    SpinLockOneWriterSharedRead lock;
    // The sequence is taken before a complete write, so lock and unlock leave no writer active and
    // yet the number must no longer be accepted. Checking only for an active writer would miss
    // this case.
    const uint32_t seq = lock.BeginRead();
    lock.LockWrite();
    lock.UnlockWrite();
    EXPECT_FALSE(lock.IsReadOk(seq));

    // The callback writes only on its first call: pass 1 is spoilt and repeated, pass 2 is
    // undisturbed, so the count ends at 2. A callback given to Read must therefore tolerate being
    // run more than once.
    int calls = 0;
    EXPECT_TRUE(lock.Read([&] {
        if (++calls == 1) {  // a complete write lands in the middle of the first copy
            lock.LockWrite();
            lock.UnlockWrite();
        }
    }));
    EXPECT_EQ(calls, 2);
    // An empty std::function must surface as an exception to the caller, not be taken for a
    // successful read.
    EXPECT_THROW(lock.Read(std::function<void()>()), std::bad_function_call);
}

// Writers keep both halves equal; a reader must never see them differ.
template <class Lock>
void CheckReadersSeeConsistentPairs(int writers) {
    Lock lock;
    // Volatile makes the compiler perform each load and store, so the reader really samples memory
    // while writers are changing it.
    volatile int64_t a = 0, b = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.LockWrite();
                // The pair is updated in two steps, which leaves a moment when a is one ahead of
                // b. That is the state a reader must not be handed.
                a = a + 1;
                b = b + 1;
                lock.UnlockWrite();
            }
        });
    }
    std::atomic<int64_t> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int64_t x = 0, y = 0;
            lock.Read([&] {
                x = a;
                y = b;
            });
            // Compared only after Read has returned. Inside the callback the halves may differ for
            // a pass that is about to be repeated; just the accepted copy has to be consistent.
            if (x != y) {
                ++torn;
            }
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // Set only after the writers are joined, so the reader keeps sampling for as long as they run.
    stop.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Also checks the writers against each other: with three of them, a lost update would leave
    // less than 60000.
    EXPECT_EQ(a, 20000 * writers);
    EXPECT_EQ(b, 20000 * writers);
}

TEST(SeqLock, OneWriterReadersSeeConsistentData) {
    CheckReadersSeeConsistentPairs<SpinLockOneWriterSharedRead>(1);
}

TEST(SeqLock, SeveralWritersAreSerialised) {
    CheckReadersSeeConsistentPairs<SpinLockSharedRead>(3);
}

TEST(Spinner, LockReleaseAndContention) {
    std::atomic<int64_t> word{0};
    os::sync::spinner::Lock(word);
    EXPECT_TRUE(os::sync::spinner::IsLocked(word));
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        // Blocks here until the main thread releases the word, so the flag below turns true only
        // after the hand-over.
        os::sync::spinner::Lock(word);
        acquired.store(true);
        os::sync::spinner::Release(word);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    os::sync::spinner::Release(word);
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_FALSE(os::sync::spinner::IsLocked(word));
}

TEST(SingleInit, ConcurrentFirstCallsRunInitOnceAndWaitForIt) {
    static os::sync::SingleInitAndSingleTerm guard;
    std::atomic<int> inits{0};
    std::atomic<bool> initRunning{false};
    std::atomic<bool> initDone{false};
    std::atomic<bool> releaseInit{false};
    // Stays inside the initialisation until released, which keeps the window open for a second
    // caller to arrive while the first is still working.
    auto init = [&] {
        initRunning.store(true);
        while (!releaseInit.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++inits;
        initDone.store(true);
    };
    std::atomic<bool> firstReturned{false};
    std::thread first([&] {
        guard.CallOnceFirstTime(init);
        firstReturned.store(true);
    });
    ASSERT_TRUE(WaitFor([&] { return initRunning.load(); }));
    bool secondSawInitDone = false;
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        guard.CallOnceFirstTime(init);
        // Sampled immediately after the call returns: true proves that the second caller was held
        // until the initialisation had finished, not merely told that somebody else had started
        // it.
        secondSawInitDone = initDone.load();
        secondReturned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(secondReturned.load());
    releaseInit.store(true);
    first.join();
    second.join();
    EXPECT_EQ(inits.load(), 1);
    EXPECT_TRUE(secondSawInitDone);
    EXPECT_TRUE(guard.IsInitialized());

    int terms = 0;
    // Both threads count as users although only one ran the callback, so the first release leaves
    // one user and must not terminate; the second one does.
    EXPECT_FALSE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_TRUE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_EQ(terms, 1);
}

TEST(SingleInit, LastOfThreeUsersTerminatesOnceAndLaterUseInitialisesAgain) {
    os::sync::SingleInitAndSingleTerm guard;
    int inits = 0, terms = 0;
    // Three users share one initialisation: the count goes to 3 while inits stays at 1, and only
    // the third release below runs the termination.
    for (int i = 0; i < 3; ++i) {
        guard.CallOnceFirstTime([&] { ++inits; });
    }
    EXPECT_EQ(inits, 1);
    EXPECT_FALSE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_FALSE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_TRUE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_EQ(terms, 1);
    EXPECT_TRUE(guard.IsTerminated());
    EXPECT_FALSE(guard.IsInitialized());

    // Termination is not final. The next first-time call starts a new cycle with its own
    // initialisation and its own termination, hence both counters reach 2.
    guard.CallOnceFirstTime([&] { ++inits; });
    EXPECT_EQ(inits, 2);
    EXPECT_TRUE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_EQ(terms, 2);
}

TEST(SingleInit, LastTimeWithoutInitialisationCallsNothing) {
    os::sync::SingleInitAndSingleTerm guard;
    int terms = 0;
    // An unmatched release must be harmless: it returns false and leaves the callback alone.
    EXPECT_FALSE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_EQ(terms, 0);
}

TEST(SingleInit, FailedInitialisationPassesExceptionAndCanBeRetried) {
    os::sync::SingleInitAndSingleTerm guard;
    EXPECT_THROW(guard.CallOnceFirstTime([] { throw std::runtime_error("no device"); }), std::runtime_error);
    EXPECT_FALSE(guard.IsInitialized());
    // An empty callback counts as a failed initialisation like any other, so it too must leave the
    // guard ready for another try.
    EXPECT_THROW(guard.CallOnceFirstTime(std::function<void()>()), std::bad_function_call);

    int inits = 0, terms = 0;
    guard.CallOnceFirstTime([&] { ++inits; });
    EXPECT_EQ(inits, 1);
    // The failed callers are not users: one release ends it.
    EXPECT_TRUE(guard.CallOnceLastTime([&] { ++terms; }));
    EXPECT_EQ(terms, 1);
}

TEST(SingleInit, WaiterTakesOverWhenFirstInitialisationFails) {
    os::sync::SingleInitAndSingleTerm guard;
    std::atomic<bool> firstRunning{false};
    std::atomic<bool> failNow{false};
    std::atomic<int> goodInits{0};
    std::thread first([&] {
        EXPECT_THROW(guard.CallOnceFirstTime([&] {
            firstRunning.store(true);
            while (!failNow.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            throw std::runtime_error("first failed");
        }),
                     std::runtime_error);
    });
    ASSERT_TRUE(WaitFor([&] { return firstRunning.load(); }));
    // Normally arrives while the first initialisation is still running and has to wait. When that
    // one throws, this caller must run its own callback rather than return as if the facility were
    // ready.
    std::thread second([&] { guard.CallOnceFirstTime([&] { ++goodInits; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failNow.store(true);
    first.join();
    second.join();
    EXPECT_EQ(goodInits.load(), 1);
    EXPECT_TRUE(guard.IsInitialized());
    // Only the second thread became a user, so a single release is already the last.
    EXPECT_TRUE(guard.CallOnceLastTime([] {}));
}

// A user that comes while the last one is still terminating must not count the facility as
// initialised: it waits for the termination and initialises afresh.
TEST(SingleInit, UserArrivingDuringTerminationWaitsAndInitialisesAgain) {
    os::sync::SingleInitAndSingleTerm guard;
    std::atomic<int> inits{0};
    std::atomic<bool> termRunning{false};
    std::atomic<bool> termDone{false};
    guard.CallOnceFirstTime([&] { ++inits; });
    std::thread last([&] {
        EXPECT_TRUE(guard.CallOnceLastTime([&] {
            termRunning.store(true);
            // Keeps the termination running long enough for the main thread to call in during it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            termDone.store(true);
        }));
    });
    ASSERT_TRUE(WaitFor([&] { return termRunning.load(); }));
    bool sawTermDone = false;
    guard.CallOnceFirstTime([&] {
        // Recorded inside the new initialisation, so it shows the order: the old termination had
        // finished before the new initialisation began.
        sawTermDone = termDone.load();
        ++inits;
    });
    last.join();
    EXPECT_EQ(inits.load(), 2);
    EXPECT_TRUE(sawTermDone);
    EXPECT_TRUE(guard.IsInitialized());
    EXPECT_TRUE(guard.CallOnceLastTime([] {}));
}

namespace {
// Progress of the clean-up callback: 0 not started, 1 running, 2 finished. It is global because
// the callback is a plain function and cannot capture anything.
std::atomic<int> g_locksTestReleasePhase{0};
void LocksTestSlowDestroyLast() {
    g_locksTestReleasePhase.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_locksTestReleasePhase.store(2);
}
}  // namespace

// The singleton's own clean-up runs inside the last release: a user counting itself in then
// gets past EnsureAllocatedMutex only once it has finished, never seeing a half-deleted object.
TEST(SingletonMutexAllocator, UserArrivingDuringLastReleaseWaitsForTheCleanUp) {
    // Static storage lets the releaser's lambda use it without a capture.
    static SingletonMutexAllocator alloc;
    alloc.EnsureAllocatedMutex(false);
    std::thread releaser([] { EXPECT_TRUE(alloc.ReleaseMutex(&LocksTestSlowDestroyLast)); });
    ASSERT_TRUE(WaitFor([] { return g_locksTestReleasePhase.load() == 1; }));
    // Called while the clean-up is in phase 1. It may return only when phase 2 has been reached,
    // and then with a newly made mutex.
    alloc.EnsureAllocatedMutex(false);
    EXPECT_EQ(g_locksTestReleasePhase.load(), 2);
    EXPECT_NE(alloc.GetMutex(), nullptr);
    releaser.join();
    EXPECT_TRUE(alloc.ReleaseMutex());
}

TEST(SingletonMutexAllocator, ExtraReferenceKeepsMutexUntilSecondRelease) {
    static SingletonMutexAllocator alloc;
    EXPECT_EQ(alloc.GetMutex(), nullptr);
    // Passing true takes one reference for the caller and one extra, so the count starts at 2 and
    // the mutex outlives the first release.
    alloc.EnsureAllocatedMutex(true);
    ASSERT_NE(alloc.GetMutex(), nullptr);
    EXPECT_EQ(alloc.GetRefCount(), 2);
    EXPECT_FALSE(alloc.ReleaseMutex());
    EXPECT_NE(alloc.GetMutex(), nullptr);
    EXPECT_EQ(alloc.GetRefCount(), 1);
    EXPECT_TRUE(alloc.ReleaseMutex());
    EXPECT_EQ(alloc.GetMutex(), nullptr);

    // Without the extra reference one release ends it.
    alloc.EnsureAllocatedMutex(false);
    alloc.EnsureAllocatedMutex(false);
    EXPECT_EQ(alloc.GetRefCount(), 2);
    EXPECT_FALSE(alloc.ReleaseMutex());
    EXPECT_TRUE(alloc.ReleaseMutex());
    EXPECT_EQ(alloc.GetMutex(), nullptr);
}

// Users come and go on several threads, so the count drops to 0 and the mutex is destroyed
// and made again while others arrive; every user must lock a live mutex (ASan checks).
TEST(SingletonMutexAllocator, OverlappingUsersNeverGetADestroyedMutex) {
    SingletonMutexAllocator alloc;
    std::atomic<int64_t> inside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                alloc.EnsureAllocatedMutex(false);
                std::mutex* m = alloc.GetMutex();
                ASSERT_NE(m, nullptr);
                {
                    // The inner scope unlocks the mutex before the reference is given up. In the
                    // other order the release could destroy a mutex that is still locked.
                    std::lock_guard<std::mutex> lock(*m);
                    ++inside;
                }
                alloc.ReleaseMutex();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads with 300 rounds each give 1200 entries; the count of 0 shows that every reference
    // was returned.
    EXPECT_EQ(inside.load(), 1200);
    EXPECT_EQ(alloc.GetRefCount(), 0);
    EXPECT_EQ(alloc.GetMutex(), nullptr);
}

}  // namespace locks_test
