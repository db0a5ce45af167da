/*
 * Runs the front panel's TCP link against real loopback sockets, with the tests playing the panel.
 * Listen starts the link, Panel connects to it, Send queues frames and Ack answers them, normally
 * in that order. Results are judged from the bytes read at the panel's end, the events the
 * recorder heard and the records in the process log. The link works on other threads, so a test
 * waits for a record or an event before it checks a state that depends on it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "FrontPanelProtoTCP.h"
#include "IFrontPanelProto.h"
#include "RecordingDebugLog.h"
#include "frontpanel_test_util.h"
#include "net_test_peers.h"

namespace frontpanel_link_test {

using frontpanel_test::Bytes;
using frontpanel_test::kRegionLength;
using frontpanel_test::Region;
using frontpanel_test::WaitForRecords;

// Short, because several tests let this wait run out on purpose.
constexpr std::chrono::milliseconds kReplyWait{200};
const std::wstring kTimeout = L"IFrontPanelProto: MessageQueue: timeout waiting ACK for message";
const std::wstring kCleared = L"IFrontPanelProto: MessageQueue: 3 in a row ACK were not received, queue cleared";
const std::wstring kReply = L"IFrontPanelProto: MessageQueue: received reply, #";

// The bytes that Send(x) should deliver; a different x in each frame tells the frames apart.
Bytes RegionBytes(uint8_t x) {
    return frontpanel_test::ToBytes(Region(x), kRegionLength);
}

class FrontPanelLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        karbis_test::ProcessLog()->SetStreamState(L"IFrontPanelProto", 2);
        // Waits count matching records, so one left by an earlier test could end a wait too soon.
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        for (int fd : fds)
            ::close(fd);
        // Null when the test itself has already let go of the link.
        if (link) {
            link->Stop();
            ErrInfo removed = link->RemoveListener(&recorder);
            EXPECT_TRUE(removed.IsOk());
        }
        link.reset();
        karbis_test::ProcessLog()->SetStreamState(L"IFrontPanelProto", 0);
    }
    uint16_t Listen(std::chrono::milliseconds replyWait = kReplyWait) {
        // Port 0 makes the system pick a free port, so the real number is known only after Start.
        link = DotMatrix::FrontPanelProtoTCP::Create(L"127.0.0.1:0", {replyWait});
        ErrInfo added = link->AddListener(&recorder);
        EXPECT_TRUE(added.IsOk());
        ErrInfo started = link->Start(false);
        EXPECT_TRUE(started.IsOk()) << started.GetErrorText();
        return link->GetListenPort();
    }
    // A panel connected from `source`, once the link has reported it.
    int Panel(uint16_t port, const char* source = "127.0.0.1", int connects = 1) {
        const int fd = frontpanel_test::ConnectFrom(source, port);
        // A fatal assertion cannot be used here, because the function returns a value.
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        // `connects` is the total since the recorder was created, not the number of new
        // connections: a second panel in the same test passes 2.
        EXPECT_TRUE(recorder.WaitConnected(connects));
        return fd;
    }
    // The acknowledgement has reached the link (and so the queue) once a listener heard it.
    void Ack(int fd, uint8_t type = 0x01) {
        // Counted before the write, since the link may report the frame before the next statement
        // runs.
        const size_t before = recorder.Frames().size();
        frontpanel_test::Write(fd, {0x55, type});
        // A failure here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(recorder.WaitFrames(before + 1));
    }
    void Send(uint8_t x, bool waitForReply) { link->AddMessage(Region(x), kRegionLength, waitForReply); }

    frontpanel_test::Recorder recorder;
    std::shared_ptr<DotMatrix::FrontPanelProtoTCP> link;
    std::vector<int> fds;
};

TEST_F(FrontPanelLinkTest, AnyAcknowledgementEndsTheWaitAndAnEarlyOneEndsTheNext) {
    // The replies here come while the frame waits; a long wait keeps a busy machine from
    // turning one into a time-out, and costs nothing when the reply comes.
    const int fd = Panel(Listen(std::chrono::seconds(5)));
    Send(1, true);
    ASSERT_EQ(frontpanel_test::ReadFrames(fd, 1), std::vector<Bytes>{RegionBytes(1)});
    Ack(fd);
    ASSERT_TRUE(WaitForRecords(kReply + L"1"));
    // Another type still counts as the reply.
    Send(2, true);
    ASSERT_EQ(frontpanel_test::ReadFrames(fd, 1), std::vector<Bytes>{RegionBytes(2)});
    Ack(fd, 0x30);
    ASSERT_TRUE(WaitForRecords(kReply + L"2"));
    // Given while nothing waits, it ends the next wait.
    Ack(fd);
    // The acknowledgement was heard before this frame was queued, so the wait for frame 3 ends
    // without another one.
    Send(3, true);
    ASSERT_TRUE(WaitForRecords(kReply + L"3"));
    // Shows that all three waits ended by a reply and none by running out.
    EXPECT_EQ(frontpanel_test::CountRecords(kTimeout), 0u);
    EXPECT_EQ(link->GetMissedReplies(), 0u);

    std::vector<std::wstring> first;
    // rfind from position 0 matches only at the start of the text, so records from other sources
    // are passed over; the first four left cover the whole life of message 1.
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.rfind(L"IFrontPanelProto: ", 0) == 0 && first.size() < 4)
            first.push_back(text);
    EXPECT_EQ(first, (std::vector<std::wstring>{
                         L"IFrontPanelProto: Added message 1 (REQUEST) to queue",
                         L"IFrontPanelProto: MessageQueue: took message 1 (REQUEST) from queue, sending to device",
                         L"IFrontPanelProto: MessageQueue: waiting for reply to message, #1",
                         L"IFrontPanelProto: MessageQueue: received reply, #1",
                     }));
}

TEST_F(FrontPanelLinkTest, ThreeMissedRepliesInARowClearTheQueueTwoDoNot) {
    const int fd = Panel(Listen());
    // Miss, miss, reply, miss, miss: nothing is cleared.
    for (uint8_t x = 1; x <= 5; ++x) {
        // Acknowledged ahead of the frame, so that the reply to 3 cannot come too late for the
        // short wait.
        if (x == 3)
            Ack(fd);
        Send(x, true);
        // Waiting on each frame keeps the order of misses fixed. The time-out totals expected
        // after frames 1, 2, 4 and 5 are 1, 2, 3 and 4, since frame 3 adds none.
        if (x == 3)
            ASSERT_TRUE(WaitForRecords(kReply + L"3"));
        else
            ASSERT_TRUE(WaitForRecords(kTimeout, x < 3 ? x : x - 1u));
    }
    // Four misses in all, but the reply to 3 restarted the count, leaving only 4 and 5.
    EXPECT_EQ(link->GetMissedReplies(), 2u);
    EXPECT_EQ(frontpanel_test::CountRecords(kCleared), 0u);

    // Brings the count from 2 back to 0, so that the next run of misses starts afresh with frame
    // 7.
    Ack(fd);
    Send(6, true);
    ASSERT_TRUE(WaitForRecords(kReply + L"6"));
    // Three in a row: what is still queued is dropped; the next frame goes out normally.
    for (uint8_t x = 7; x <= 12; ++x)
        Send(x, true);
    // Frames 7, 8 and 9 go out and time out; the third miss drops 10, 11 and 12, which are still
    // queued behind them.
    ASSERT_TRUE(WaitForRecords(kCleared));
    EXPECT_EQ(link->GetMissedReplies(), 0u);
    // Queued only after the clearing was logged, otherwise it could be dropped with the others.
    Send(13, false);
    std::vector<Bytes> expected;
    for (uint8_t x : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13})
        expected.push_back(RegionBytes(x));
    // Nothing was read until now, so this one read checks the whole sequence, including the gap
    // from 9 to 13.
    EXPECT_EQ(frontpanel_test::ReadFrames(fd, expected.size()), expected);
}

// A panel that stops acknowledging, then a new one from the same address: the new connection
// starts with no missed replies and an empty queue, the wait for the last panel's reply ends at
// once, and its first frame goes out without that wait and without being dropped as the third
// miss in a row. Nothing queued for the last panel reaches the new one.
TEST_F(FrontPanelLinkTest, NewPanelStartsWithAnEmptyQueueAndNoMissedReplies) {
    const uint16_t port = Listen(std::chrono::seconds(1));
    const int silent = Panel(port);
    for (uint8_t x = 1; x <= 5; ++x)
        Send(x, true);
    // By now the waits for 1 and 2 have run out, 3 has been sent and 4 and 5 are still queued. One
    // more miss would clear the queue, which makes this the telling moment for a new connection.
    ASSERT_TRUE(WaitForRecords(L"waiting for reply to message, #3"));
    EXPECT_EQ(link->GetMissedReplies(), 2u);
    const int next = Panel(port, "127.0.0.1", 2);
    // Checked once the recorder has heard the second connection, so the reset must be done by the
    // time listeners are told.
    EXPECT_EQ(link->GetMissedReplies(), 0u);
    EXPECT_EQ(link->GetQueuedFrames(), 0u);
    Send(7, true);
    EXPECT_EQ(frontpanel_test::ReadFrames(next, 1), std::vector<Bytes>{RegionBytes(7)});
    Ack(next);
    // Only one acknowledgement is given in this test, so the record needs no number to be the
    // right one.
    ASSERT_TRUE(WaitForRecords(kReply));
    EXPECT_EQ(link->GetMissedReplies(), 0u);
    EXPECT_EQ(frontpanel_test::CountRecords(kCleared), 0u);
    // Frames 4 and 5 are absent here and at the new panel: they were dropped, not passed on.
    EXPECT_EQ(frontpanel_test::ReadFrames(silent, 3, 2000),
              (std::vector<Bytes>{RegionBytes(1), RegionBytes(2), RegionBytes(3)}));
}

TEST_F(FrontPanelLinkTest, FramesBeforeAnyPanelAndEmptyFramesGoNowhere) {
    const uint16_t port = Listen();
    Send(1, false);
    // Asks for a reply although its length is zero, so a wait for it would show up in the log.
    link->AddMessage(Region(2), 0, true);
    // Frame 1 must have left the queue before a panel connects, or it would not be tested as a
    // frame sent to nobody.
    ASSERT_TRUE(WaitForRecords(L"from queue, sending to device"));
    const int fd = Panel(port);
    Send(3, false);
    EXPECT_EQ(frontpanel_test::ReadFrames(fd, 1), std::vector<Bytes>{RegionBytes(3)});
    // The two records belong to frames 1 and 3. Frame 3 was queued after the empty one, so the
    // queue is past the empty one by now and the zero count below is conclusive.
    ASSERT_TRUE(WaitForRecords(L"from queue, sending to device", 2));
    // The empty element was dropped before it was sent or waited for.
    EXPECT_EQ(frontpanel_test::CountRecords(L"waiting for reply"), 0u);
}

TEST_F(FrontPanelLinkTest, StartTwiceIsRefusedAndStopThenStartListensAgain) {
    const uint16_t port = Listen();
    ErrInfo again = link->Start(false);
    EXPECT_EQ(again.GetErrorStr(), L"Already started");
    EXPECT_NE(again.GetErrorText().find(L"Start"), std::wstring::npos);
    Panel(port);
    link->Stop();
    // A stopped link reports port 0, and the failed connection below shows that the old port is
    // really closed.
    EXPECT_EQ(link->GetListenPort(), 0);
    EXPECT_LT(frontpanel_test::ConnectFrom("127.0.0.1", port), 0);
    ErrInfo restarted = link->Start(false);
    ASSERT_TRUE(restarted.IsOk()) << restarted.GetErrorText();
    // The port is asked for again because the restart may have been given another one. The
    // recorder's total runs on across Stop, hence 2.
    Panel(link->GetListenPort(), "127.0.0.1", 2);
    // Stop reports no disconnection.
    EXPECT_EQ(recorder.Disconnects(), 0);
}

TEST(FrontPanelLinkStart, ATakenPortOrABadAddressFailsAndHoldsUntilStop) {
    net_test::Listener holder;  // bound without address reuse
    const std::wstring taken = L"127.0.0.1:" + std::to_wstring(holder.Port());
    // One address is well formed but its port is in use, the other has no port at all; both have
    // to fail in the same way.
    for (const std::wstring& address : {taken, std::wstring(L"front-panel")}) {
        auto link = DotMatrix::IFrontPanelProto::Create(address);
        // The second round shows that Stop ends the held state: Start tries again and fails for
        // its own reason, not with "Already started".
        for (int round = 0; round < 2; ++round) {
            ErrInfo failed = link->Start(false);
            EXPECT_FALSE(failed.IsOk());
            EXPECT_NE(failed.GetErrorStr(), L"Already started");
            // The error has to name the address, so that a reader of the log can tell which
            // setting failed.
            EXPECT_NE(failed.GetErrorText().find(address), std::wstring::npos) << failed.GetErrorText();
            failed.Silent();
            // A failed Start still counts as started until Stop is called.
            ErrInfo held = link->Start(false);
            EXPECT_EQ(held.GetErrorStr(), L"Already started");
            held.Silent();
            link->Stop();
        }
    }
}

TEST_F(FrontPanelLinkTest, ASecondConnectionFromTheSameHostReplacesTheFirst) {
    const uint16_t port = Listen();
    const int first = Panel(port);
    const int second = Panel(port, "127.0.0.1", 2);
    // The link itself closes the replaced connection; the test has not touched the first socket
    // yet.
    EXPECT_TRUE(frontpanel_test::ClosedByService(first));
    // The first one's end, whenever it is heard, does not end the second.
    ::shutdown(first, SHUT_RDWR);
    // Traffic is checked in both directions after the first socket's end: this frame comes in from
    // the second panel, and frame 9 goes out to it.
    frontpanel_test::Write(second, {0xAA, 0x14});
    ASSERT_TRUE(recorder.WaitFrames(1));
    Send(9, false);
    EXPECT_EQ(frontpanel_test::ReadFrames(second, 1), std::vector<Bytes>{RegionBytes(9)});
    // Being replaced is not reported to listeners as a disconnection.
    EXPECT_EQ(recorder.Disconnects(), 0);
    EXPECT_EQ(recorder.Frames(), std::vector<Bytes>{Bytes({0xAA, 0x14})});
    ::shutdown(second, SHUT_RDWR);
    // The only disconnection counted is the second panel's own.
    EXPECT_TRUE(recorder.WaitDisconnected(1));
}

TEST_F(FrontPanelLinkTest, AnotherHostIsRefusedWhileAPanelIsConnected) {
    const uint16_t port = Listen();
    const int panel = Panel(port);
    // Another loopback address lets one machine play two hosts.
    const int other = frontpanel_test::ConnectFrom("127.0.0.2", port);
    ASSERT_GE(other, 0);
    fds.push_back(other);
    EXPECT_TRUE(frontpanel_test::ClosedByService(other));
    EXPECT_TRUE(WaitForRecords(L"FrontPanelProtoTCP: connection from 127.0.0.2:"));
    Send(4, false);
    EXPECT_EQ(frontpanel_test::ReadFrames(panel, 1), std::vector<Bytes>{RegionBytes(4)});
    // Still 1: listeners never hear of the refused connection.
    EXPECT_EQ(recorder.Connects(), 1);
    // With nobody connected any host may be the panel.
    ::shutdown(panel, SHUT_RDWR);
    // The link has to notice that the panel is gone first, or the next host would be refused as
    // well.
    ASSERT_TRUE(recorder.WaitDisconnected(1));
    Panel(port, "127.0.0.2", 2);
}

TEST_F(FrontPanelLinkTest, AnErrorOnTheCurrentConnectionIsADisconnection) {
    const uint16_t port = Listen();
    // A panel that reads nothing: the connection's unsent bytes pass their bound, which the
    // socket layer reports as an error.
    const int fd = frontpanel_test::ConnectFrom("127.0.0.1", port, 4096);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(recorder.WaitConnected(1));
    // Zeroed first, because the message is sent at its full size and only the head is filled in
    // below.
    DotMatrix::Message whole{};
    const uint8_t head[] = {0xAA, 0x01, 0x00, 0, 0, 128, 64};
    std::copy(std::begin(head), std::end(head), whole.bytes);
    // The loop ends as soon as the disconnection is heard; the cap makes a link that never reports
    // one fail the test instead of running forever.
    for (int i = 0; i < 30000 && recorder.Disconnects() == 0; ++i)
        link->AddMessage(whole, DotMatrix::Message::kMaxSize, false);
    EXPECT_TRUE(recorder.WaitDisconnected(1, 60000));
    EXPECT_TRUE(WaitForRecords(L"the connection is dropped"));
}

TEST_F(FrontPanelLinkTest, WhatAListenerRaisesIsLoggedOnceAndParsingGoesOn) {
    recorder.throwOnType = 0x04;
    const int fd = Panel(Listen());
    // Three frames in a single write, of 3, 3 and 2 bytes. The recorder throws on the first two,
    // so the third is heard only if parsing continues within the same data.
    frontpanel_test::Write(fd, {0xAA, 0x04, 0x01, 0xAA, 0x04, 0x02, 0xAA, 0x14});
    ASSERT_TRUE(recorder.WaitFrames(3));
    EXPECT_EQ(recorder.Frames(), (std::vector<Bytes>{{0xAA, 0x04, 0x01}, {0xAA, 0x04, 0x02}, {0xAA, 0x14}}));
    // Both throws have happened once the third frame is heard, yet only one record is allowed.
    EXPECT_EQ(frontpanel_test::CountRecords(L"listener fault"), 1u);
}

TEST_F(FrontPanelLinkTest, DestroyingWithFiftyFramesQueuedIsPrompt) {
    const int fd = Panel(Listen(DotMatrix::MessageQueue::kDefaultReplyWait));
    for (uint8_t x = 0; x < 50; ++x)
        Send(x, true);
    // Makes sure that the link is destroyed in the middle of a wait, with the other frames still
    // queued behind it.
    ASSERT_TRUE(WaitForRecords(L"waiting for reply to message, #1"));
    const auto start = std::chrono::steady_clock::now();
    link.reset();
    // Destruction has to break off the wait in progress; fifty waits one after another would not
    // fit in this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(frontpanel_test::ClosedByService(fd));
    // None of the queued frames was sent and waited for during the teardown.
    EXPECT_EQ(frontpanel_test::CountRecords(L"waiting for reply to message, #2"), 0u);
}

TEST_F(FrontPanelLinkTest, TheLastOwnerLettingGoInsideACallbackTearsDownCleanly) {
    const int fd = Panel(Listen());
    std::promise<void> released;
    // The callback is stored in a copyable function object, so it needs a shared future; a plain
    // one can only be moved.
    std::shared_future<void> releasedLater = released.get_future().share();
    // Holds the link inside its callback until the test releases it. The ten-second limit keeps a
    // failed test from hanging there.
    recorder.onReceived = [releasedLater] { releasedLater.wait_for(std::chrono::seconds(10)); };
    // Watches the link without owning it, so the reset below really gives up the test's share.
    std::weak_ptr<DotMatrix::FrontPanelProtoTCP> watch = link;
    frontpanel_test::Write(fd, {0xAA, 0x14});
    ASSERT_TRUE(recorder.WaitFrames(1));
    // The reactor's callback now holds the last reference; the destructor runs on its thread.
    link.reset();
    // The test no longer owns the link, so it is the running callback that keeps it alive.
    EXPECT_FALSE(watch.expired());
    released.set_value();
    // Waiting for the socket to close comes first: the last reference is gone before the
    // destructor runs, so once the destructor has closed the connection the weak pointer must have
    // expired.
    EXPECT_TRUE(frontpanel_test::ClosedByService(fd));
    EXPECT_TRUE(watch.expired());
}

TEST_F(FrontPanelLinkTest, HundredStartStopCyclesWithAConnectedPanel) {
    // Set up by hand because Listen would create a new link each time, and here the same one is to
    // be restarted.
    link = DotMatrix::FrontPanelProtoTCP::Create(L"127.0.0.1:0", {kReplyWait});
    ErrInfo added = link->AddListener(&recorder);
    ASSERT_TRUE(added.IsOk());
    for (int cycle = 1; cycle <= 100; ++cycle) {
        ErrInfo started = link->Start(false);
        ASSERT_TRUE(started.IsOk()) << started.GetErrorText();
        const int fd = frontpanel_test::ConnectFrom("127.0.0.1", link->GetListenPort());
        ASSERT_GE(fd, 0) << cycle;
        // The recorder is never reset, so the total number of connections equals the cycle number.
        ASSERT_TRUE(recorder.WaitConnected(cycle)) << cycle;
        // Stop follows without waiting for these bytes or for the frame sent next, so it may meet
        // the link while it is receiving or sending; in even cycles a reply wait may be open too.
        frontpanel_test::Write(fd, {0xAA, 0x14, 0x55, 0x01});
        Send(static_cast<uint8_t>(cycle), cycle % 2 == 0);
        link->Stop();
        ::close(fd);
    }
    // The panel's socket is closed only after Stop in each cycle, so the link never sees the panel
    // leave.
    EXPECT_EQ(recorder.Disconnects(), 0);
}

}  // namespace frontpanel_link_test
