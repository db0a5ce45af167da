// Usage counters: registration, counting, the invalid-index records, the stream switches and the
// once-a-minute report.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "debuglog/UsageCounters.h"
#include "debuglog_test_util.h"

using dbglog_test::WaitFor;
using karbis_test::RecordingDebugLog;

namespace {

// Gives each test its own log and manager, with a clock the test moves by setting minute. The
// order of the members matters: minute and log come before manager, so they exist before it and
// are destroyed after it, while its reporting thread may still call the lambda that reads minute.
class UsageCounters : public ::testing::Test {
protected:
    UsageCounters()
        : log(std::make_shared<RecordingDebugLog>()),
          manager(std::make_unique<cmn::UsageCounterManager>(log, [this] { return minute.load(); })) {}

    // Records without the one-time stream-query records of the log.
    std::vector<std::wstring> Texts() const {
        // Those records depend on which streams have been asked about, and would disturb the exact
        // lists compared below.
        std::vector<std::wstring> out;
        for (const std::wstring& t : log->Texts())
            if (t.rfind(L"GetLogStreamState()", 0) != 0)
                out.push_back(t);
        return out;
    }

    // Atomic because the test sets it while the manager's thread reads it.
    std::atomic<uint64_t> minute{1000};
    std::shared_ptr<RecordingDebugLog> log;
    std::unique_ptr<cmn::UsageCounterManager> manager;
};

struct CountedObject {
    cmn::UsageCounter<CountedObject> usage{"CountedObject"};
};

TEST_F(UsageCounters, RegisterCountsAndReportsDuplicatesAndMismatches) {
    // The odd starting values show who writes: registering sets a from 55 to 0, while second keeps
    // its 9 because it is never attached.
    std::atomic<int64_t> a{55}, second{9}, b{0};
    std::atomic<uint64_t> ia{0}, iSecond{0}, ib{5};
    manager->RegisterCounter("A", &a, ia);
    EXPECT_EQ(ia.load(), 1u);
    EXPECT_EQ(a.load(), 0);
    manager->IncrementCounter(ia);
    manager->IncrementCounter(ia);
    manager->DecrementCounter(ia);
    EXPECT_EQ(a.load(), 1);

    manager->RegisterCounter("A", &second, iSecond);  // a second variable under the same name
    EXPECT_EQ(iSecond.load(), 1u);
    EXPECT_EQ(second.load(), 9);
    // Same name, variable and index as before: the counter is reported as existing and keeps its
    // value 1.
    manager->RegisterCounter("A", &a, ia);
    manager->RegisterCounter("B", &b, ib);  // an index from elsewhere
    EXPECT_EQ(ib.load(), 2u);
    // Only indexes 1 and 2 have been given out, so 7 is logged and ignored. The index 0 and the
    // off mark are ignored without a record, as the expected list shows.
    manager->IncrementCounter(7);
    manager->DecrementCounter(7);
    manager->IncrementCounter(0);
    manager->IncrementCounter(cmn::kUsageCounterOff);
    EXPECT_EQ(a.load(), 1);
    EXPECT_EQ(b.load(), 0);

    EXPECT_EQ(Texts(),
              (std::vector<std::wstring>{
                  L"<> RegisterCounter: Create usage counter \"A\" [1] = 0",
                  L"<> RegisterCounter: Duplicate usage counter \"A\" [1] = 1",
                  L"<> RegisterCounter: Usage counter exists \"A\" [1] = 1",
                  L"<> RegisterCounter: Invalid usage counter index or name mismatch \"B\" [5]; reassign",
                  L"<> RegisterCounter: Create usage counter \"B\" [2] = 0",
                  L"<> IncrementCounter: Invalid usage counter index [7]; increment ignored",
                  L"<> DecrementCounter: Invalid usage counter index [7]; decrement ignored",
              }));
}

TEST_F(UsageCounters, StreamSwitchesTurnCountersOff) {
    // The stream name is "counter." plus the counter's name, and it must be set before
    // registration. The switched-off counter uses up no index, so the next one still gets 1.
    log->SetStreamState(L"counter.ScheduleBlock", 1);
    std::atomic<int64_t> block{0}, element{0};
    std::atomic<uint64_t> iBlock{0}, iElement{0};
    manager->RegisterCounter("ScheduleBlock", &block, iBlock);
    manager->RegisterCounter("MediaElem", &element, iElement);
    EXPECT_EQ(iBlock.load(), cmn::kUsageCounterOff);
    EXPECT_EQ(iElement.load(), 1u);

    // This switch covers all counters registered from here on, whatever their name.
    log->SetStreamState(L"UsageCounters-Stat", 1);
    std::atomic<int64_t> other{0};
    std::atomic<uint64_t> iOther{0};
    manager->RegisterCounter("Other", &other, iOther);
    EXPECT_EQ(iOther.load(), cmn::kUsageCounterOff);
}

TEST_F(UsageCounters, ReportComesAtANewMinuteAndOnlyForCountersNotZero) {
    std::atomic<int64_t> a{0}, b{0};
    std::atomic<uint64_t> ia{0}, ib{0};
    manager->RegisterCounter("A", &a, ia);
    manager->RegisterCounter("B", &b, ib);
    manager->IncrementCounter(ib);
    manager->IncrementCounter(ib);
    // Removes the registration records, leaving only what the report writes.
    log->Clear();

    minute = 1001;
    // The heading and the counter line are separate records, so the test waits for both before
    // comparing. A is 0 and gets no line.
    ASSERT_TRUE(WaitFor([&] { return Texts().size() >= 2; }));
    EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"<> Usage counter statistics <> ",
                                                  L"STATISTICS: <> -- counter \"B\" = 2"}));

    // A minute in which every counter is 0 writes nothing, not even the heading.
    manager->DecrementCounter(ib);
    manager->DecrementCounter(ib);
    log->Clear();
    minute = 1002;
    // Silence cannot be waited for as a condition, so the thread is given a fixed time in which it
    // would have reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(Texts().empty());
}

TEST_F(UsageCounters, SwitchedOffStatisticsEndTheReportingAtTheFirstReport) {
    std::atomic<int64_t> a{0};
    std::atomic<uint64_t> ia{0};
    manager->RegisterCounter("A", &a, ia);
    manager->IncrementCounter(ia);
    // Set after registration, so the counter has a real index and the value 1; only the report
    // finds the switch off.
    log->SetStreamState(L"UsageCounters-Stat", 1);
    log->Clear();
    minute = 1001;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // A second new minute shows that reporting has ended for good and was not merely skipped once.
    minute = 1002;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(Texts().empty());
    manager.reset();  // joins the thread that has ended on its own
}

TEST(UsageCounterObjects, CopiesCountAndDestructionCountsDown) {
    // Declared first so that it outlives the counted objects, which count through its manager on
    // construction and destruction.
    Environment env;
    ASSERT_NE(env->UsageCounterManager(), nullptr);
    {
        CountedObject first;
        CountedObject second;
        // Index and value are static, shared by all objects of the type. A real index is required
        // first, as otherwise the counts below would prove nothing.
        const uint64_t index = cmn::UsageCounter<CountedObject>::_CounterIndex.load();
        ASSERT_NE(index, cmn::kUsageCounterUnregistered);
        ASSERT_NE(index, cmn::kUsageCounterOff);
        CountedObject copy = first;
        copy = second;  // assignment changes nothing
        // first, second and copy make 3; the assignment replaces no object, so it adds none.
        EXPECT_EQ(cmn::UsageCounter<CountedObject>::_CounterMemory.load(), 3);
    }
    EXPECT_EQ(cmn::UsageCounter<CountedObject>::_CounterMemory.load(), 0);
    cmn::UsageCounter<CountedObject> idle;  // counts nothing
    EXPECT_EQ(cmn::UsageCounter<CountedObject>::_CounterMemory.load(), 0);
}

}  // namespace
