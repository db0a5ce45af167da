// The duplicate message filter: first and second copies, the count limit and the time window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "json/JsonMessageFilter.h"

namespace json_msg_filter_test {

TEST(JsonMessageFilter, SecondCopyIsADuplicateAndAThirdIsNewAgain) {
    auto filter = Network::CreateJsonMessageFilter(10000, 10);
    EXPECT_FALSE(filter->CheckMessageId(5));
    EXPECT_TRUE(filter->CheckMessageId(5));
    EXPECT_FALSE(filter->CheckMessageId(5));
    // Id 0 is an id like any other.
    EXPECT_FALSE(filter->CheckMessageId(0));
    EXPECT_TRUE(filter->CheckMessageId(0));
    // ClearAll forgets accepted ids.
    EXPECT_FALSE(filter->CheckMessageId(9));
    filter->ClearAll();
    EXPECT_FALSE(filter->CheckMessageId(9));
}

TEST(JsonMessageFilter, CountLimitPushesOldIdsOut) {
    auto filter = Network::CreateJsonMessageFilter(10000, 10);
    EXPECT_FALSE(filter->CheckMessageId(1000));
    for (uint32_t id = 1; id <= 9; ++id)
        EXPECT_FALSE(filter->CheckMessageId(id));
    EXPECT_TRUE(filter->CheckMessageId(1000));  // still one of the last ten
    EXPECT_FALSE(filter->CheckMessageId(2000));
    for (uint32_t id = 11; id <= 20; ++id)
        EXPECT_FALSE(filter->CheckMessageId(id));
    EXPECT_FALSE(filter->CheckMessageId(2000));  // pushed out by ten newer ids
}

TEST(JsonMessageFilter, IdsExpireOnceTheyAreAWindowOld) {
    auto filter = Network::CreateJsonMessageFilter(100, 10);
    EXPECT_FALSE(filter->CheckMessageId(1));
    EXPECT_FALSE(filter->CheckMessageId(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    filter->IdleCycle();  // with no traffic the history empties
    EXPECT_FALSE(filter->CheckMessageId(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(filter->CheckMessageId(2));  // the expiry pass runs on every check too
    // A window-old entry removes its id even after the id was accepted again.
    auto filter2 = Network::CreateJsonMessageFilter(400, 10);
    EXPECT_FALSE(filter2->CheckMessageId(7));
    EXPECT_TRUE(filter2->CheckMessageId(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(filter2->CheckMessageId(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    filter2->IdleCycle();  // the first entry of 7 expires and takes the id with it
    EXPECT_FALSE(filter2->CheckMessageId(7));
}

TEST(JsonMessageFilter, ConcurrentUseKeepsOneDuplicatePerPair) {
    auto filter = Network::CreateJsonMessageFilter(60000, 100000);
    std::atomic<int> duplicates{0};
    auto worker = [&] {
        for (uint32_t id = 0; id < 20000; ++id)
            if (filter->CheckMessageId(id))
                ++duplicates;
    };
    std::thread a(worker), b(worker), idle([&] {
        for (int i = 0; i < 200; ++i)
            filter->IdleCycle();
    });
    a.join();
    b.join();
    idle.join();
    EXPECT_EQ(duplicates.load(), 20000);
}

}  // namespace json_msg_filter_test
