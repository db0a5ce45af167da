// The front-panel manager against the stand-in panel over loopback: connection events, what it
// answers and raises for the panel's frames, the region frames it sends, the bounds on what the
// panel can make it queue, its listening address, and the picture the panel rebuilds.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "RecordingDebugLog.h"
#include "frontpanel_test_util.h"
#include "graphics/QmScreen.h"
#include "panel/FrontPanelEvents.h"
#include "panel/FrontPanelManager.h"
#include "peer_process.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace frontpanel_manager_test {

// The local addresses (host order) of this process's own listening TCP sockets on `port`, read
// from the kernel's table: a connect from another address could reach some other program's
// listener, or the socket itself on a busy machine, and tell nothing of ours.
std::vector<uint32_t> OwnListenAddresses(uint16_t port) {
    // Descriptors that are sockets link to a name such as "socket:[4711]"; the number is the inode
    // that the kernel's table repeats, so it ties a table row to this process.
    std::vector<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A descriptor closed between listing and reading sets ec and is skipped. The cut drops
        // the 8 characters of "socket:[" and the closing bracket: "socket:[4711]" has 13, so 13 -
        // 9 = 4 are kept from position 8.
        if (!ec && target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::vector<uint32_t> addresses;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    // The table's first line holds column titles, not a socket.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth column, so the nine before it must be read even though just local
        // and state are used.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const size_t colon = local.find(':');
        // State 0A is LISTEN, and the port is hexadecimal: "0100007F:1F90" is port 8080. The colon
        // test must stand before the substr that relies on it.
        if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
            continue;
        // The kernel writes the address in network order as a host-order number.
        addresses.push_back(ntohl(static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16))));
    }
    return addresses;
}

using DotMatrix::Graphics::Rectangle;
using frontpanel_test::Bytes;
using frontpanel_test::ScreenRows;
using VexoPlayer::FrontPanelManager;

// What the manager hands the controller's queue; kept, so the panel's events stay unhandled.
class EventLog : public Sync::IEventListener {
public:
    // Runs on the thread that raises the event while the test thread reads the log, hence the
    // lock; the notification wakes a WaitCount in progress.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(event);
        _cv.notify_all();
    }
    // A snapshot without waiting. Use it for exact counts, after something else has shown that the
    // events in question are in.
    size_t Count(uint32_t id) {
        std::lock_guard<std::mutex> lock(_mutex);
        size_t n = 0;
        for (const auto& e : _events)
            n += e->GetId() == id ? 1 : 0;
        return n;
    }
    // True once at least `count` such events are logged since the last Clear, so earlier ones
    // count too; false on timeout. The predicate counts by itself because calling Count would lock
    // the same non-recursive mutex again.
    bool WaitCount(uint32_t id, size_t count, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const auto& e : _events)
                n += e->GetId() == id ? 1 : 0;
            return n >= count;
        });
    }
    // Returns a copy of the list, so the caller can index it without the lock while more events
    // arrive; the events themselves are shared.
    std::vector<std::shared_ptr<Sync::Event>> Events() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    // Drops the log's references as well as the counts; the flood test depends on this to make
    // room for new panel events.
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.clear();
    }

private:
    // Guards _events, and is the mutex _cv waits with.
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::shared_ptr<Sync::Event>> _events;
};

// The frames the peer received ("in"), in order.
std::vector<Bytes> FramesAtPeer(const std::filesystem::path& transcript) {
    std::vector<Bytes> frames;
    // "in" is seen from the peer, so these are the frames the manager sent. The file is read anew
    // at each call, which lets a caller poll a transcript that is still growing.
    for (const frontpanel_test::Line& line : frontpanel_test::ReadTranscript(transcript))
        if (line.dir == L"in")
            frames.push_back(line.bytes);
    return frames;
}

// Index of the first transcript line holding these bytes in that direction; -1 when none.
int LineOf(const std::filesystem::path& transcript, const std::wstring& dir, const Bytes& bytes) {
    // The index counts lines of both directions, so two results from one transcript can be
    // compared to tell which frame came first. Check for -1 before such a comparison: it is
    // smaller than a real index.
    const std::vector<frontpanel_test::Line> lines = frontpanel_test::ReadTranscript(transcript);
    for (size_t index = 0; index < lines.size(); ++index)
        if (lines[index].dir == dir && lines[index].bytes == bytes)
            return static_cast<int>(index);
    return -1;
}

// A file that can't be opened gives an empty string, so a missing picture shows up as a failed
// comparison.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Holds one manager and the peers connected to it. StartManager must come before StartPeer, which
// passes on the port found there. Peers, transcripts and scripts share one folder per test, named
// after the test.
class FrontPanelManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests expect exact record counts, so records left by an earlier test must go first.
        karbis_test::ProcessLog()->Clear();
        folder = std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) /
                 ("fpmanager-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        // Peers go before the manager, and the folder last, since the peers have their scripts,
        // transcripts and pictures in it. The manager is null when a test ended before making one.
        peers.clear();
        if (manager)
            manager->StopXchng();
        manager.reset();
        // With an error code remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Asks for port 0, so the system picks a free one and parallel runs don't collide; the real
    // port is known only after StartXchng and is read back for the peers.
    void StartManager(const std::wstring& address = FrontPanelManager::kDefaultListenAddress) {
        manager = std::make_unique<FrontPanelManager>(events);
        ErrInfo made = manager->CreateXchngProto(address, 0, 230400, L"/dev/ttyS0");
        ASSERT_TRUE(made.IsOk()) << text::UTF16_UTF8(made.GetErrorText());
        ErrInfo started = manager->StartXchng();
        ASSERT_TRUE(started.IsOk()) << text::UTF16_UTF8(started.GetErrorText());
        port = manager->GetListenAddress().GetPort();
        ASSERT_NE(port, 0);
    }
    // Peer `n` (0, 1, …) with its own script, transcript "t<n>.jsonl" and picture folder.
    karbis_test::PeerProcess& StartPeer(const std::string& script, const std::string& host = "127.0.0.1") {
        // Taken before the new peer is added, so the first is 0. Clearing `peers` starts the
        // numbers, and with them the file names, again at 0.
        const std::string n = std::to_string(peers.size());
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before the peer process starts.
        std::ofstream(folder / ("steps" + n + ".json")) << script;
        peers.push_back(std::make_unique<karbis_test::PeerProcess>(
            "tools/frontpanel_peer/frontpanel_peer.py",
            std::vector<std::string>{"--port", std::to_string(port), "--host", host, "--script",
                                     (folder / ("steps" + n + ".json")).string(), "--transcript",
                                     (folder / ("t" + n + ".jsonl")).string(), "--png-dir", folder.string()}));
        // The reference stays valid when later peers make the vector grow, because the vector
        // moves the pointers and not the processes; a test may hold its first peer while starting
        // a second.
        return *peers.back();
    }
    std::filesystem::path Transcript(size_t n = 0) const {
        std::string name = "t";
        name += std::to_string(n);
        name += ".jsonl";
        return folder / name;
    }

    karbis_test::ScopedLogLevel logLevel{5};
    std::filesystem::path folder;
    // Declared before the manager, which is given a reference to it, so it is destroyed after the
    // manager.
    EventLog events;
    std::unique_ptr<FrontPanelManager> manager;
    uint16_t port = 0;
    std::vector<std::unique_ptr<karbis_test::PeerProcess>> peers;
};

// For tests that need just an open connection: no frame is sent, and the 60 s outlast the 20 s
// waits on events.
constexpr const char* kHold = R"([{"do": "hold", "timeout_ms": 60000}])";

// Two connections end here but just one Disconnected is expected: a replaced connection raises
// none, its successor's Connected stands for the change.
TEST_F(FrontPanelManagerTest, EveryConnectionRaisesConnectedAndTheCloseOneDisconnected) {
    StartManager();
    karbis_test::PeerProcess& first = StartPeer(kHold);
    ASSERT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::Connected, 1));
    EXPECT_TRUE(manager->IsConnected());
    // A second panel from the same host replaces the first: it is a new, blank panel.
    StartPeer(kHold);
    ASSERT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::Connected, 2));
    // The first peer must see its own connection closed, which shows the manager dropped it and
    // doesn't serve both.
    EXPECT_TRUE(first.WaitFor("CLOSED", 20000));
    peers.back().reset();  // killed: its connection closes
    ASSERT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::Disconnected, 1));
    EXPECT_FALSE(manager->IsConnected());
    // Exact counts after the waits, which would also accept more: the replacement must not have
    // added a Disconnected.
    EXPECT_EQ(events.Count(VexoPlayer::FrontPanelEventIds::Connected), 2u);
    EXPECT_EQ(events.Count(VexoPlayer::FrontPanelEventIds::Disconnected), 1u);
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: front panel device connected"), 2u);
    // The record follows the event on the link's thread.
    EXPECT_TRUE(karbis_test::WaitUntil(
        [] { return frontpanel_test::CountRecords(L"FrontPanelManager: front panel device disconnected") >= 1u; }));
    // The wait above accepts one or more; this rules out a second record for the replaced
    // connection.
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: front panel device disconnected"), 1u);
}

// Sends known requests, an unknown one and an acknowledgement in one go, then checks three sides
// of the same traffic: the replies on the wire, the events raised and the log records.
TEST_F(FrontPanelManagerTest, PanelFramesAreAcknowledgedAndTurnedIntoEvents) {
    StartManager();
    // The closing 0x30 frame's reply comes after any answer to the panel's 55 01.
    karbis_test::PeerProcess& peer = StartPeer(R"([
        {"do": "send", "hex": "AA 02 07 01 01"},
        {"do": "send", "hex": "AA 0E 11 22 33 44 55 66 77 88 99"},
        {"do": "send", "hex": "AA 30 01 02 03 04 05 06 07 08"},
        {"do": "send", "hex": "AA 04 05"},
        {"do": "send", "hex": "55 01"},
        {"do": "send", "hex": "AA 30 08 07 06 05 04 03 02 01"},
        {"do": "wait_frames", "count": 5, "timeout_ms": 20000},
        {"do": "mark", "text": "answered"},
        {"do": "hold", "timeout_ms": 60000}
    ])");
    // The mark follows the wait for five frames, so the transcript holds all the expected replies
    // when it is read.
    ASSERT_TRUE(peer.WaitFor("MARK answered", 30000));
    // Each AA frame is answered with 55 and its own type byte, the unknown 04 included; six frames
    // went out but five replies return, as 55 01 is itself an acknowledgement.
    EXPECT_EQ(FramesAtPeer(Transcript()),
              (std::vector<Bytes>{{0x55, 0x02}, {0x55, 0x0E}, {0x55, 0x30}, {0x55, 0x04}, {0x55, 0x30}}));

    std::vector<std::shared_ptr<Sync::Event>> raised = events.Events();
    // The 0x30 and 0x04 frames are answered but raise no event. The size is asserted because the
    // lines below index the list.
    ASSERT_EQ(raised.size(), 3u);  // connected, button, version
    // The cast gives null for an event of another class, so the assertion after it must come
    // before the fields are read.
    auto* button = dynamic_cast<VexoPlayer::FrontPanelButtonnActionEvent*>(raised[1].get());
    ASSERT_NE(button, nullptr);
    // From AA 02 07 01 01: 07 is the button, and the two 01 bytes arrive as Enter and active.
    EXPECT_EQ(button->button, 7);
    EXPECT_EQ(button->GetDirection(), VexoPlayer::Direction::Enter);
    EXPECT_TRUE(button->IsActivate());
    auto* version = dynamic_cast<VexoPlayer::FrontPanelVersionReceivedEvent*>(raised[2].get());
    ASSERT_NE(version, nullptr);
    // The nine bytes after AA 0E, in the order they were sent.
    EXPECT_EQ(version->version,
              (VexoPlayer::FrontPanelVersionReceivedEvent::Version{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}));

    // The shorter text matches whatever the type, the next one just type 4; both being 1 means
    // 0x30 was not taken as unknown.
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: received unknown message"), 1u);
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: received unknown message 4"), 1u);
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: received ACK 1"), 1u);
    // The length is that of the whole frame, AA and type included: AA 02 07 01 01 is five bytes.
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: received REQUEST 2 (length: 5)"), 1u);
}

// Follows five requests, of which two may reach the panel: one is made before it connects and two
// are too large. The panel delays its replies by 300 ms so that a region sent without waiting
// would show in the transcript order.
TEST_F(FrontPanelManagerTest, RegionsGoOutOnlyToAConnectedPanelEachWaitingForItsReply) {
    StartManager();
    // One bit per dot: 16 x 8 dots make 16 bytes, so this request is well formed and fails just
    // for want of a panel.
    const Bytes early(16, 0xEE);
    manager->SendScreenRedrawRequest(Rectangle(0, 0, 16, 8), early);  // no panel yet: dropped
    karbis_test::PeerProcess& peer = StartPeer(R"([
        {"do": "policy", "delay_ms": 300},
        {"do": "wait_frames", "count": 2, "type": 1, "timeout_ms": 20000},
        {"do": "mark", "text": "regions"},
        {"do": "hold", "timeout_ms": 60000}
    ])");
    ASSERT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::Connected, 1));
    ASSERT_TRUE(peer.WaitFor("STEP 1"));  // the late replies are in force

    // Larger than a frame: refused, and told once.
    manager->SendScreenRedrawRequest(Rectangle(0, 0, 128, 72), Bytes(1025, 0xFF));
    // The repeat is there for the log check at the end, which expects one record for both
    // refusals. 1025 bytes is one more than a whole 128 x 64 screen, 128 * 64 / 8 = 1024, which
    // does go out as one region.
    manager->SendScreenRedrawRequest(Rectangle(0, 0, 128, 72), Bytes(1025, 0xFF));
    Bytes first;
    // Gives 1, 4, 7 up to 46, all different, so swapped or shifted bytes can't go unnoticed.
    for (uint8_t i = 0; i < 16; ++i)
        first.push_back(static_cast<uint8_t>(i * 3 + 1));
    manager->SendScreenRedrawRequest(Rectangle(0, 8, 16, 8), first);
    manager->SendScreenRedrawRequest(Rectangle(8, 16, 8, 8), Bytes(8, 0x5A));
    ASSERT_TRUE(peer.WaitFor("MARK regions", 30000));

    // After AA 01 00 come x, y, width and height: the rectangle (0, 8, 16, 8) becomes 00 08 10 08,
    // followed by the dots.
    Bytes firstFrame = {0xAA, 0x01, 0x00, 0x00, 0x08, 0x10, 0x08};
    for (const uint8_t byte : first)
        firstFrame.push_back(byte);
    // The rectangle (8, 16, 8, 8) as 08 10 08 08, with 8 bytes of dots.
    Bytes secondFrame = {0xAA, 0x01, 0x00, 0x08, 0x10, 0x08, 0x08};
    for (int k = 0; k < 8; ++k)
        secondFrame.push_back(0x5A);
    // Checks the expectation itself: 7 bytes of header and 16 of dots.
    ASSERT_EQ(firstFrame.size(), 23u);
    // Comparing the complete list also proves that the early region and the two oversized ones
    // never reached the panel.
    EXPECT_EQ(FramesAtPeer(Transcript()), (std::vector<Bytes>{firstFrame, secondFrame}));
    // The second region left only once the first one's (late) reply was there.
    const int reply = LineOf(Transcript(), L"out", {0x55, 0x01});
    // Without a reply LineOf gives -1, which would pass the comparison below.
    ASSERT_GE(reply, 0);
    EXPECT_LT(reply, LineOf(Transcript(), L"in", secondFrame));
    EXPECT_EQ(frontpanel_test::CountRecords(L"is larger than a frame"), 1u);
}

// Checks two separate limits under one flood: events handed to the listener, and acknowledgements
// waiting behind an unanswered region. Each must stop at its constant, be logged once, and recover
// afterwards.
TEST_F(FrontPanelManagerTest, ThePanelCannotMakeItQueueWithoutBound) {
    StartManager();
    // The panel holds back its reply to a region while it floods button frames: at most
    // kMaxPendingInputEvents events wait unhandled (the test never handles them), and the
    // acknowledgements queued behind the region stop at kMaxQueuedFrames.
    const size_t flood = FrontPanelManager::kMaxQueuedFrames + 100;
    // The panel waits for the region before flooding, so the manager is already waiting for a
    // reply and the acknowledgements have to queue.
    std::string script = R"([{"do": "policy", "ack": false},
        {"do": "wait_frames", "count": 1, "type": 1, "timeout_ms": 20000})";
    for (size_t i = 0; i < flood; ++i)
        script += R"(, {"do": "send", "hex": "AA 02 01 02 01"})";
    script += R"(, {"do": "mark", "text": "flooded"}, {"do": "hold", "timeout_ms": 60000}])";
    karbis_test::PeerProcess& peer = StartPeer(script);
    ASSERT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::Connected, 1));
    ASSERT_TRUE(peer.WaitFor("STEP 1"));  // replies withheld
    manager->SendScreenRedrawRequest(Rectangle(0, 0, 8, 8), Bytes(8, 0x0F));
    ASSERT_TRUE(peer.WaitFor("MARK flooded", 30000));
    // The mark says only that the panel has sent its frames; the counts below are final once the
    // manager has logged each one as received.
    ASSERT_TRUE(frontpanel_test::WaitForRecords(L"REQUEST 2", flood, 30000));
    EXPECT_EQ(events.Count(VexoPlayer::FrontPanelEventIds::ButtonAction), FrontPanelManager::kMaxPendingInputEvents);
    // One record for the whole run of dropped events, not one for each, so a flood doesn't fill
    // the log either.
    EXPECT_EQ(frontpanel_test::CountRecords(L"panel events wait to be handled"), 1u);
    EXPECT_EQ(frontpanel_test::CountRecords(L"dropped until it drains"), 1u);

    // Once the reply wait is over the queued acknowledgements go out: exactly the bound.
    const auto acks = [&] {
        // Counts replies to button frames in the first peer's transcript; the region frame in it
        // is passed over.
        size_t n = 0;
        for (const Bytes& frame : FramesAtPeer(Transcript()))
            n += frame == Bytes{0x55, 0x02} ? 1 : 0;
        return n;
    };
    // The result isn't checked here, as a timeout shows in the exact comparison that follows,
    // which also catches more than the bound.
    karbis_test::WaitUntil([&] { return acks() >= FrontPanelManager::kMaxQueuedFrames; });
    EXPECT_EQ(acks(), FrontPanelManager::kMaxQueuedFrames);

    // Handled events make room again.
    events.Clear();
    karbis_test::PeerProcess& next = StartPeer(R"([{"do": "send", "hex": "AA 02 03 00 01"}, {"do": "hold"}])");
    (void)next;
    ASSERT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::ButtonAction, 1));
}

// One row: what is configured, which of the two calls must succeed, and how to check it. A row
// that starts needs a peerHost; one that doesn't needs an error text.
struct ListenCase {
    const wchar_t* address;
    // Wider than a port, so that a row can ask for 70000, above the limit of 65535.
    uint32_t port;
    bool made;
    bool started;
    const char* peerHost;  // reaches the bound port; nullptr: no peer
    const wchar_t* error;  // a text of the failure
};

// The rows show where bad settings are caught: a port out of range already when the link is made,
// a host name in place of a numeric address only when it starts.
TEST_F(FrontPanelManagerTest, ListensOnlyOnTheConfiguredAddress) {
    const ListenCase cases[] = {
        {FrontPanelManager::kDefaultListenAddress, 0, true, true, "127.0.0.1", L""},
        {L"127.0.0.2", 0, true, true, "127.0.0.2", L""},
        {L"localhost", 0, true, false, nullptr, L"front-panel listen address \"localhost:0\""},
        {L"127.0.0.1", 70000, false, false, nullptr, L"front-panel port 70000"},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.address) + ":" + std::to_string(c.port));
        // The count of "listening on" records is per row, so the previous row's must go.
        karbis_test::ProcessLog()->Clear();
        peers.clear();
        manager = std::make_unique<FrontPanelManager>(events);
        ErrInfo made = manager->CreateXchngProto(c.address, c.port, 230400, L"/dev/ttyS0");
        made.Silent();
        ASSERT_EQ(made.IsOk(), c.made);
        // Called even when making the link failed: starting must then return an error as well.
        ErrInfo started = manager->StartXchng();
        started.Silent();
        ASSERT_EQ(started.IsOk(), c.started);
        // Picks the call that failed first: the port row is judged by `made`, the host name row by
        // `started`.
        const ErrInfo& failed = c.made ? started : made;
        if (!c.started) {
            EXPECT_NE(failed.GetErrorText().find(c.error), std::wstring::npos) << text::UTF16_UTF8(failed.GetErrorText());
            continue;
        }
        const Network::SockAddr bound = manager->GetListenAddress();
        EXPECT_EQ(bound.ToStringWithoutPort(), c.address);
        ASSERT_NE(bound.GetPort(), 0);
        EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: listening on " + bound.ToString()), 1u);
        // Made once: a second call keeps the link, which is listening already.
        ErrInfo again = manager->CreateXchngProto(c.address, 0, 0, L"");
        // Accepted although speed and device differ from the first call; the unchanged address
        // checked below confirms that the first link is still in use.
        EXPECT_TRUE(again.IsOk());
        ErrInfo restarted = manager->StartXchng();
        restarted.Silent();
        EXPECT_NE(restarted.GetErrorText().find(L"Already started"), std::wstring::npos);
        EXPECT_EQ(manager->GetListenAddress(), bound);
        // Compared as a std::wstring, since == on the two pointers would compare addresses and not
        // text.
        if (std::wstring(c.address) != L"127.0.0.1") {
            // Not on every address: the one listener on that port is on the configured address.
            const std::vector<uint32_t> listening = OwnListenAddresses(bound.GetPort());
            in_addr configured{};
            ASSERT_EQ(inet_pton(AF_INET, text::UTF16_UTF8(c.address).c_str(), &configured), 1);
            // Exactly one entry; a listener on all addresses would appear as 0 and fail the next
            // check.
            ASSERT_EQ(listening.size(), 1u);
            EXPECT_EQ(listening[0], ntohl(configured.s_addr));
        }
        // This test makes its managers without StartManager, so it must set the port StartPeer
        // reads.
        port = bound.GetPort();
        StartPeer(kHold, c.peerHost);
        EXPECT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::Connected, 1));
        // Otherwise this row's Connected would satisfy the next row's wait at once.
        events.Clear();
        // Stopped while the peer still holds its connection, so the check after it covers a link
        // closed from this side.
        manager->StopXchng();
        EXPECT_FALSE(manager->IsConnected());
    }
}

// Draws on a screen, sends its regions to the panel and compares the picture the panel assembled
// with the screen itself, first in several pieces, then as one, and finally as a PNG.
TEST_F(FrontPanelManagerTest, ThePanelsPictureIsTheScreenDrawnRegionByRegion) {
    StartManager();
    DotMatrix::Graphics::QmScreen screen(128, 64);
    using DotMatrix::Graphics::Color;
    using DotMatrix::Graphics::FillStyle;
    using DotMatrix::Graphics::LineStyle;
    screen.DrawRect(Rectangle(0, 0, 128, 64), Color::White, Color::Black, LineStyle::Solid, FillStyle::None);
    // Positions and sizes such as 5, 3, 51 and 13 are no multiples of 8, so dots shifted or packed
    // wrongly would change the picture.
    screen.DrawRect(Rectangle(5, 3, 40, 20), Color::White, Color::White, LineStyle::Dotted, FillStyle::Solid);
    screen.DrawRect(Rectangle(60, 17, 51, 30), Color::White, Color::Black, LineStyle::Dotted, FillStyle::None);
    screen.DrawRect(Rectangle(90, 41, 7, 13), Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    screen.DrawRect(Rectangle(8, 40, 30, 3), Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    // Sent as the screen hands them out, not as one piece.
    screen.ClearRedrawRequests();
    // The first four rectangles cover the two 64-dot halves without a gap; the fifth lies inside
    // the second, so an overlapping request is part of the input.
    for (const Rectangle& r : {Rectangle(0, 0, 64, 24), Rectangle(64, 0, 64, 32), Rectangle(0, 24, 64, 40),
                               Rectangle(64, 32, 64, 32), Rectangle(64, 0, 64, 8)})
        screen.AddRedrawRequest(r);
    const auto regions = screen.GetRedrawRequests();
    // Only "more than one" is asserted, and the peer's script takes its frame count from this
    // list, so the test doesn't depend on how the screen combines requests.
    ASSERT_GT(regions.size(), 1u);

    karbis_test::PeerProcess& peer = StartPeer(R"([
        {"do": "wait_frames", "count": )" + std::to_string(regions.size()) + R"(, "type": 1, "timeout_ms": 20000},
        {"do": "picture"},
        {"do": "mark", "text": "pictured"},
        {"do": "hold", "timeout_ms": 60000}
    ])");
    // Regions sent before the panel is connected are dropped, and the script would then wait for
    // frames that never come.
    ASSERT_TRUE(events.WaitCount(VexoPlayer::FrontPanelEventIds::Connected, 1));
    for (const auto& region : regions)
        manager->SendScreenRedrawRequest(region->rect, region->data);
    ASSERT_TRUE(peer.WaitFor("MARK pictured", 30000));
    // The mark comes after the picture step, so the file is complete when read.
    EXPECT_EQ(ReadAll(folder / "screen.txt"), ScreenRows(screen));

    // A whole screen as one region; the panel writes its picture once the frames stop.
    screen.DrawRect(Rectangle(20, 10, 90, 44), Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    screen.DrawRect(Rectangle(30, 20, 70, 24), Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid);
    // Clears what the two drawings may have requested, so that the full-screen request is the
    // single one left.
    screen.ClearRedrawRequests();
    screen.CreateRedrawRequestFullScreen();
    const auto whole = screen.GetRedrawRequests();
    ASSERT_EQ(whole.size(), 1u);
    // 128 * 64 dots at eight to the byte, the whole screen in one frame.
    ASSERT_EQ(whole[0]->data.size(), 1024u);
    manager->SendScreenRedrawRequest(whole[0]->rect, whole[0]->data);
    ASSERT_TRUE(peer.WaitFor("PICTURE", 30000));
    const std::string rows = ScreenRows(screen);
    // An assertion, because the script below takes this same file as its reference for the PNG.
    ASSERT_EQ(ReadAll(folder / "screen.txt"), rows);

    // The PNG read back by Python's imaging library: 4 x 4 dots, lit white, as the text rows.
    std::ofstream(folder / "check.py") << "import sys\n"
                                          "from PIL import Image\n"
                                          "im = Image.open(sys.argv[1]).convert('L')\n"
                                          "rows = open(sys.argv[2]).read().split()\n"
                                          "same = all((im.getpixel((4*x+dx, 4*y+dy)) > 127) == (rows[y][x] == '#')\n"
                                          "           for y in range(64) for x in range(128) for dx in (0, 3) for dy in (0, 3))\n"
                                          "print(im.size[0], im.size[1], 'same' if same else 'different')\n";
    const std::string command = "/usr/bin/python3 " + (folder / "check.py").string() + " " +
                                (folder / "screen.png").string() + " " + (folder / "screen.txt").string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char out[128] = {};
    // Reads one byte less than the buffer holds; the string is built from n, the count really
    // read.
    const size_t n = fread(out, 1, sizeof out - 1, pipe);
    // A non-zero status means the script itself failed, for instance because the imaging library
    // isn't installed.
    EXPECT_EQ(pclose(pipe), 0);
    // 128 * 4 by 64 * 4 pixels. The script samples offsets 0 and 3 both ways, the four corners of
    // each 4 x 4 dot, so a dot of the wrong size or place gives "different".
    EXPECT_EQ(std::string(out, n), "512 256 same\n");
}

}  // namespace frontpanel_manager_test
