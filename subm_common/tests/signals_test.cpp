// Signal handler objects, thread signal masks and signal names.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "debuglog_test_util.h"
#include "os/signals.h"

namespace {

// Counts deliveries per signal. The counters are atomic because the handler can run inside a
// signal context or on another thread while the test reads them.
class CountingHandler : public os::SignalHandler {
public:
    // Unregistering has to happen here, while the counters and HandleSignal still exist; in a base
    // destructor a signal could reach an object already half gone.
    ~CountingHandler() override { Unregister(); }
    void HandleSignal(int signal) override {
        if (signal == SIGUSR1)
            usr1.fetch_add(1);
        else if (signal == SIGUSR2)
            usr2.fetch_add(1);
    }
    std::atomic<int> usr1{0};
    std::atomic<int> usr2{0};
};

bool HasDefaultAction(int signal) {
    // With a null new action, sigaction only reads the current one and changes nothing.
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// Runs fn on a new thread that starts with an empty signal mask; returns that thread's mask
// afterwards.
sigset_t MaskAfter(const std::function<void()>& fn) {
    // A new thread inherits its creator's mask, so the mask is cleared first to give a known
    // start. Whatever fn blocks ends with that thread and leaves the test's own thread alone. The
    // join makes the result complete before it is returned.
    sigset_t mask;
    std::thread([&] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        fn();
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    }).join();
    return mask;
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(os::sighancol.load(), nullptr) << "the process environment makes the signal map";
        // The log is shared by the whole process; clearing it lets a test count just its own
        // records.
        karbis_test::ProcessLog()->Clear();
    }
};

TEST(SignalNames, TableAndNumberForms) {
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "SIGHUP"},     {2, "SIGINT"},      {6, "SIGABRT"},     {11, "SIGSEGV"},    {15, "SIGTERM"},
        {16, "SIGSTKFLT"}, {28, "SIGWINCH"},   {31, "SIGSYS"},     {0, "*UNKNOWN*"},   {32, "*UNKNOWN*"},
        {40, "*UNKNOWN*"}, {255, "*UNKNOWN*"}, {256, "SIGUNUSED"}, {300, "*UNKNOWN*"}, {-3, "*UNKNOWN*"},
    };
    for (const auto& [number, name] : cases)
        EXPECT_EQ(os::GetSignalName(number), name) << number;
    // With a buffer the number is put before the name. The longest text here, "300(*UNKNOWN*)",
    // takes 15 characters with its terminator.
    char buf[24];
    EXPECT_STREQ(os::GetSignalName(15, buf), "15(SIGTERM)");
    EXPECT_STREQ(os::GetSignalName(300, buf), "300(*UNKNOWN*)");
}

TEST_F(Signals, SecondHandlerReplacesTheFirstAndUnregisterRestoresTheDefault) {
    CountingHandler first;
    CountingHandler second;
    // Register returns the handler it displaced, or null when there was none. raise returns only
    // after the handler has run on this thread, so the counts need no waiting.
    EXPECT_EQ(first.Register(SIGUSR1), nullptr);
    ::raise(SIGUSR1);
    EXPECT_EQ(second.Register(SIGUSR1), &first);
    ::raise(SIGUSR1);
    EXPECT_EQ(first.usr1.load(), 1);
    EXPECT_EQ(second.usr1.load(), 1);

    second.Unregister();
    EXPECT_TRUE(HasDefaultAction(SIGUSR1));
    EXPECT_TRUE(karbis_test::ProcessLog()->Texts().empty());
}

TEST_F(Signals, UnregisterOfAnotherHandlersSignalKeepsItAndIsLogged) {
    CountingHandler owner;
    CountingHandler other;
    // The list ends with the kNoSignal marker, and the count of 2 includes it.
    const int both[] = {SIGUSR2, os::kNoSignal};
    owner.Register(both, 2);
    // The handler does not own this signal, so the owner's entry must survive and the raise below
    // must still reach it.
    other.Unregister(SIGUSR2);
    ::raise(SIGUSR2);
    EXPECT_EQ(owner.usr2.load(), 1);

    const std::vector<std::wstring> texts = karbis_test::ProcessLog()->Texts();
    ASSERT_EQ(texts.size(), 1u);
    const std::wstring expected =
        L"SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = 12(SIGUSR2)";
    EXPECT_EQ(texts[0].substr(0, expected.size()), expected);
    owner.Unregister(SIGUSR2);
    EXPECT_TRUE(HasDefaultAction(SIGUSR2));
}

TEST_F(Signals, CollectionRegisterWithNullRemovesTheEntry) {
    CountingHandler handler;
    os::SignalHandlerCollection* collection = os::sighancol.load();
    EXPECT_EQ(collection->Register(&handler, SIGUSR1), nullptr);
    // Calls the handler directly, without a real signal, and reports whether an entry was found.
    EXPECT_TRUE(collection->lookup_and_call_handler(SIGUSR1));
    EXPECT_EQ(handler.usr1.load(), 1);
    EXPECT_EQ(collection->Register(nullptr, SIGUSR1), &handler);
    EXPECT_FALSE(collection->lookup_and_call_handler(SIGUSR1));
    EXPECT_TRUE(HasDefaultAction(SIGUSR1));
    EXPECT_EQ(collection->Register(nullptr, SIGUSR1), nullptr);
    EXPECT_EQ(collection->Register(&handler, os::kNoSignal), nullptr);
}

TEST_F(Signals, SignalSentToTheProcessReachesTheHandler) {
    CountingHandler handler;
    handler.Register(SIGUSR1);
    EXPECT_EQ(os::SendSignalToSelf(SIGUSR1), 0);
    // A signal sent to the process may be taken by any thread that does not block it, so the count
    // can lag behind the call.
    EXPECT_TRUE(dbglog_test::WaitFor([&] { return handler.usr1.load() == 1; }));
}

TEST_F(Signals, MasksBlockAndUnblockLists) {
    // A list holding nothing but the marker must leave signals 1 to 31 unblocked.
    const int onlyMarker[] = {os::kNoSignal};
    sigset_t mask = MaskAfter([&] { os::BlockSignals(onlyMarker, 1); });
    for (int s = 1; s < 32; ++s)
        EXPECT_EQ(sigismember(&mask, s), 0) << s;

    mask = MaskAfter([] { os::BlockAllSignals(); });
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD,
                  SIGWINCH, SIGPWR})
        EXPECT_EQ(sigismember(&mask, s), 1) << s;
    // These faults stay open: one raised by the thread's own instruction while blocked would kill
    // the process without reaching a handler.
    for (int s : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS})
        EXPECT_EQ(sigismember(&mask, s), 0) << s;

    mask = MaskAfter([] {
        os::BlockAllSignals();
        os::UnblockQuitSignals();
        os::UnblockSignal(SIGUSR1);
    });
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1})
        EXPECT_EQ(sigismember(&mask, s), 0) << s;
    // Hang-up is not among the quit signals, so it stays blocked.
    EXPECT_EQ(sigismember(&mask, SIGHUP), 1);
}

TEST_F(Signals, MaskRecordNamesTheBlockedSignals) {
    MaskAfter([] { os::WriteLogSignalMask(); });
    MaskAfter([] {
        os::BlockSignal(SIGTERM);
        os::BlockSignal(SIGINT);
        os::WriteLogSignalMask();
    });
    const auto records = karbis_test::ProcessLog()->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Text, L"blocked signals: none.");
    // SIGTERM was blocked first, yet SIGINT is listed first: the order follows the numbers, 2
    // before 15. The trailing space belongs to the text.
    EXPECT_EQ(records[1].Text, L"blocked signals: SIGINT, SIGTERM ");
    EXPECT_EQ(records[1].Level, 0);
}

namespace {

// A handler that stays busy until told to finish, as a slow handler on another thread would.
class SignalsTestSlowHandler : public os::SignalHandler {
public:
    ~SignalsTestSlowHandler() override { Unregister(); }
    void HandleSignal(int) override {
        running.store(true);
        while (!release.load()) {
        }
        finished.store(true);
    }
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

}  // namespace

// Unregister must not return while the handler is still running on another thread: the caller
// may destroy the object right after it.
TEST_F(Signals, UnregisterWaitsForARunningHandler) {
    SignalsTestSlowHandler handler;
    handler.Register(SIGUSR2);
    // The collection's dispatch, as the entry function runs it, on another thread.
    std::thread caller([] { os::sighancol.load()->lookup_and_call_handler(SIGUSR2); });
    // Unregister is tried only once the handler is known to be inside its loop; earlier there
    // would be nothing to wait for.
    const bool running = dbglog_test::WaitFor([&] { return handler.running.load(); });
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handler.release.store(true);
    });
    if (running)
        handler.Unregister();
    // Read straight after Unregister and before the release below, so it can be true only if the
    // call waited for the handler.
    const bool finishedAtReturn = handler.finished.load();
    // Releases the handler even if it was never seen running, so the joins cannot hang. The
    // assertions come after the joins because leaving the test with a joinable thread would
    // terminate the process.
    handler.release.store(true);
    releaser.join();
    caller.join();
    ASSERT_TRUE(running);
    EXPECT_TRUE(finishedAtReturn);
    EXPECT_TRUE(HasDefaultAction(SIGUSR2));
}

}  // namespace
