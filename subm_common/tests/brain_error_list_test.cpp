/*
 * Follows error conditions from SetError and RemoveError to the events they cause. The first two
 * tests replace the posting step with a recorder, so they can compare the exact events without
 * running a brain, once from one thread and once from four. The last test uses an unmodified,
 * started brain to show that events raised on a worker thread are handled on the brain's own
 * thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "brain_test_util.h"
#include "CoreEvents.h"

namespace brain_error_list_test {

// Records the events the error list posts, whichever thread posts them.
class ErrorListBrain : public Core::BaseBrain {
public:
    void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override {
        // SetError and RemoveError post from the thread that calls them, so the list needs the
        // lock.
        std::lock_guard<std::mutex> lock(mutex);
        std::string text = std::to_string(event->GetId());
        // A detected error becomes "110004:5:disk", id, code and text; a fixed one has no text and
        // ends after the code.
        if (auto* detected = dynamic_cast<const Sync::ErrorDetectedEvent*>(event.get()))
            text.append(":").append(std::to_string(detected->Code)).append(":").append(detected->Text.begin(), detected->Text.end());
        if (auto* fixed = dynamic_cast<const Sync::ErrorFixedEvent*>(event.get()))
            text.append(":").append(std::to_string(fixed->Code));
        if (auto* notice = dynamic_cast<const Sync::ErrorNotifyEvent*>(event.get()))
            text.append(":").append(std::to_string(notice->Code)).append(":").append(notice->Text.begin(), notice->Text.end());
        posted.push_back(text);
    }
    std::vector<std::string> Posted() {
        std::lock_guard<std::mutex> lock(mutex);
        return posted;
    }

    std::mutex mutex;
    std::vector<std::string> posted;
};

TEST(BrainErrorList, EachConditionIsPostedOnceWhenSetAndOnceWhenFixed) {
    ErrorListBrain brain;
    EXPECT_TRUE(brain.SetError(5, L"disk"));
    // Refused because code 5 is already set; the first text, "disk", stays.
    EXPECT_FALSE(brain.SetError(5, L"other text"));
    EXPECT_EQ(brain.GetErrorList(), (std::map<uint32_t, std::wstring>{{5, L"disk"}}));
    // A notice posts its event but leaves the list as it was.
    brain.NotifyAboutError(5, L"once");
    EXPECT_EQ(brain.GetErrorList().size(), 1u);
    EXPECT_TRUE(brain.RemoveError(5));
    EXPECT_FALSE(brain.RemoveError(5));
    EXPECT_TRUE(brain.GetErrorList().empty());
    EXPECT_EQ(brain.Posted(), (std::vector<std::string>{"110004:5:disk", "110006:5:once", "110005:5"}));
}

// Threads racing on the same codes: every code ends up detected and fixed exactly once per
// round, whatever the interleaving (run under ThreadSanitizer as well).
TEST(BrainErrorList, ConcurrentCallersPostEachTransitionOnce) {
    ErrorListBrain brain;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&brain] {
            for (uint32_t code = 0; code < 200; ++code) {
                (void)brain.SetError(code, L"e");
                (void)brain.GetErrorList();
            }
            // Another thread may set a code again after this one removed it, so a code can be
            // detected more than once. Each thread's last step on a code is a removal, which is
            // why the list must end empty.
            for (uint32_t code = 0; code < 200; ++code)
                (void)brain.RemoveError(code);
        });
    for (std::thread& t : threads)
        t.join();
    size_t detected = 0, fixed = 0;
    for (const std::string& p : brain.Posted()) {
        // rfind from position 0 matches just the prefix, and the comparison adds 0 or 1.
        detected += p.rfind("110004:", 0) == 0;
        fixed += p.rfind("110005:", 0) == 0;
    }
    EXPECT_EQ(detected, fixed);
    EXPECT_GE(detected, 200u);
    EXPECT_TRUE(brain.GetErrorList().empty());
}

// Delivered through the real queue: controllers see the events on the brain thread.
TEST(BrainErrorList, EventsReachHandlersOnTheBrainThread) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    std::vector<uint32_t> seen;
    std::thread::id handlerThread;
    for (uint32_t id : {Sync::EventIds::ErrorDetected, Sync::EventIds::ErrorFixed})
        brain.AddEventHandler(id, [&](const Sync::Event& e) {
            seen.push_back(e.GetId());
            handlerThread = std::this_thread::get_id();
        });
    ASSERT_TRUE(brain.Start().IsOk());
    std::thread::id brainThread;
    brain.DoVoidFuncSync([&] { brainThread = std::this_thread::get_id(); });
    std::thread worker([&] {
        EXPECT_TRUE(brain.SetError(7, L"x"));
        EXPECT_TRUE(brain.RemoveError(7));
    });
    worker.join();
    // The empty call waits its turn on the brain thread, so both events are handled before Stop.
    brain.DoVoidFuncSync([] {});
    brain.Stop();
    brain.Deinit();
    EXPECT_EQ(seen, (std::vector<uint32_t>{Sync::EventIds::ErrorDetected, Sync::EventIds::ErrorFixed}));
    EXPECT_EQ(handlerThread, brainThread);
}

}  // namespace brain_error_list_test
