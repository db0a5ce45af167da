/*
 * Exercises the RTP receive and send managers in memory: packets are built here, handed straight
 * to the receive handler, and judged by the ticks, timing, drop counts and packets that come back.
 * A received packet either locks the shared timing, fits into the ring of its channel relative to
 * the read head, or is refused; each read cycle then moves the head by one position. Init has to
 * run before packets are fed, because it creates the channels they are addressed to. The expected
 * numbers rest on 64-frame packets, a ring of 9 slots and a lock that puts the head 5 positions
 * before the packet.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "AllocationCounter.h"
#include "json/ComponentInfo.h"
#include "network/IRtp.h"
#include "network/NetManager.h"
#include "network/RtpAudioManager.h"
#include "network/RtpManager.h"
#include "network/RtpPacket.h"
#include "network/RtpRecvChan.h"
#include "network/RtpSendChan.h"

using Network::RtpManager;

namespace rtp_manager_test {

// The channel count is read back from the header, so it follows from the type. Type 100 with 64
// frames takes two passes over the same 64 values and fills 64 * 2 * 3 = 384 payload bytes.
std::unique_ptr<Network::Packet> MakeRtp(int type, uint32_t frames, uint16_t seq, uint32_t ts, float fill = 0.25f) {
    auto p = Network::AllocateAudioRtpPacket(type, frames);
    auto* h = Network::GetHeader(*p);
    h->SetSeqNum(seq);
    h->SetTimestamp(ts);
    std::vector<float> v(frames, fill);
    for (uint32_t c = 0; c < h->AudioPayloadChannels(); ++c)
        Network::SetAudioPayloadChan(*p, v.data(), c, 1);
    return p;
}

// The three vectors grow together, so one index describes one call. A lock shows up as a call with
// time -1, followed by the timestamp of the packet that caused it.
class RtpTicks : public Network::ISyncTarget {
public:
    void OnSync(Network::ISyncSource* source, long time, int freq) override {
        sources.push_back(source);
        times.push_back(time);
        freqs.push_back(freq);
    }
    std::vector<Network::ISyncSource*> sources;
    std::vector<long> times;
    std::vector<int> freqs;
};

// One packet carries 64 frames, which is why timestamps in the tests step by 64. Buffer size and
// lock position stay at their defaults, and expected positions such as 1000 - 5 = 995 depend on
// them.
Network::RtpManagerInfo TwoStereoChannels() {
    Network::RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 64;
    info.RecvChans.resize(2);
    info.SendChans.resize(1);
    info.SendChans[0].PayloadType = 100;
    return info;
}

// A missing packet gives 0, the same as a packet numbered 0, so checks that must tell the two
// apart use nonzero numbers.
uint16_t SeqOf(const std::shared_ptr<Network::Packet>& p) {
    return p ? Network::GetHeader(*p)->SeqNum() : 0;
}

TEST(RtpSettings, TransportRecordsAndManagerValidation) {
    Network::RtpTransportInfo t;
    t.Init(L"127.0.0.1", L"", 5004);
    EXPECT_TRUE(t.Addr.IsSet());
    EXPECT_EQ(t.Addr.GetPort(), 5004);
    EXPECT_FALSE(t.Addr2.IsSet());
    EXPECT_TRUE(t.IsValid());

    // Equality passes over Reserved1 and Reserved2 but not Reserved3: the copy still equals its
    // source after the first two change and differs once the third does.
    Network::RtpTransportInfo other = t;
    other.Reserved1 = false;
    other.Reserved2 = 7;
    EXPECT_TRUE(other == t);
    other.Reserved3 = 6;
    EXPECT_FALSE(other == t);

    auto* pipes = reinterpret_cast<Network::PacketPipeManager*>(&t);  // only stored, never used
    // A pipe makes a record valid while Addr stays unset. A later Init in the address form must
    // not leave the record valid through the pipe it held before.
    Network::RtpTransportInfo pipe;
    pipe.Init(pipes, L"");
    EXPECT_FALSE(pipe.IsValid());
    pipe.Init(pipes, L"p1");
    EXPECT_TRUE(pipe.IsValid());
    EXPECT_FALSE(pipe.Addr.IsSet());
    pipe.Init(L"", L"", 1);
    EXPECT_FALSE(pipe.IsValid());

    struct Case {
        uint32_t freq, frames;
        const wchar_t* error;
    };
    // The sample rate is tested before the packet size, so the row with both at zero reports the
    // rate. Texts are compared letter for letter, so a message changed in the manager has to be
    // changed here too.
    const Case cases[] = {{48000, 0, L"PacketSmplSize rate con not be 0"},
                          {0, 0, L"SampleFreq con not be 0"},
                          {0, 64, L"SampleFreq con not be 0"},
                          {48000, 64, L""}};
    for (const auto& c : cases) {
        Network::RtpManagerInfo info;
        info.SampleFreq = c.freq;
        info.PacketSmplSize = c.frames;
        ErrInfo ei = info.IsValid();
        EXPECT_EQ(ei.GetErrorStr(), c.error);
        ei.Silent();
    }
}

class RtpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reactor = std::make_unique<Network::NetManager>(L"RtpTest", true, false);
        manager = std::make_unique<RtpManager>(ComponentInfo{L"Rtp"}, *reactor);
        // Added before Init, so that the ticks of the very first lock are recorded as well.
        manager->AddTarget(&ticks);
    }
    // Stands in for a packet arriving on a socket. The channel is looked up on each call because
    // Init replaces the channels, which would leave a stored pointer stale. The default sender
    // address passes as long as the channel names no ExpectedPeer.
    void Feed(uint32_t chan, uint16_t seq, uint32_t ts) {
        manager->OnRtpPacketReceived(manager->RecvChannel(chan), MakeRtp(100, 64, seq, ts), Network::SockAddr());
    }
    // Members are destroyed in reverse order, so the manager goes before the reactor it was built
    // with.
    std::unique_ptr<Network::NetManager> reactor;
    std::unique_ptr<RtpManager> manager;
    RtpTicks ticks;
    std::vector<std::shared_ptr<Network::Packet>> out;
};

// AddPacket takes a position relative to the read head, so the slot is (head + position) mod 9.
// With the head at 7, position 3 lands in slot 1 and position 1 in slot 8. Position 9 would come
// round to slot 7, the very next one to be read, so it has to be refused instead of wrapped.
TEST_F(RtpManagerTest, RecvChannelRingWrapsAndIgnoresPositionsBeyondIt) {
    Network::RtpRecvChanInfoEx ex;
    ex.BufSize = 9;
    auto chan = Network::RtpRecvChan::Create(ComponentInfo{}, *reactor, ex, false);
    chan->InitSockets();  // no address: no socket
    EXPECT_EQ(chan->GetName(), L"RtpRecvChan");
    // Reading an empty ring still moves the head, which brings it near enough to the end for the
    // additions below to wrap.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(chan->GetPacket(), nullptr);
    EXPECT_FALSE(chan->IsStreamOk());
    ASSERT_EQ(chan->HeadIndex(), 7u);
    chan->AddPacket(MakeRtp(100, 4, 1, 0), 3);  // slot 1
    chan->AddPacket(MakeRtp(100, 4, 2, 0), 9);  // beyond the ring
    chan->AddPacket(MakeRtp(100, 4, 3, 0), 1);  // slot 8
    EXPECT_EQ(chan->GetPacket(), nullptr);      // slot 7
    EXPECT_EQ(SeqOf(chan->GetPacket()), 3);     // slot 8
    // The stream state follows the latest read: true after slot 8 gave a packet, false again after
    // the empty slot 0.
    EXPECT_TRUE(chan->IsStreamOk());
    EXPECT_EQ(chan->HeadIndex(), 0u);
    EXPECT_EQ(chan->GetPacket(), nullptr);  // slot 0
    EXPECT_FALSE(chan->IsStreamOk());
    EXPECT_EQ(SeqOf(chan->GetPacket()), 1);  // slot 1
    // One full lap visits all nine slots, so neither a packet already taken nor the refused one
    // can be left behind.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(chan->GetPacket(), nullptr);  // taken slots stay empty
}

TEST_F(RtpManagerTest, LocksPlacesRelocksAndWraps) {
    ASSERT_TRUE(manager->Init(TwoStereoChannels()).IsOk());
    // The first packet locks the timing. The head is set to 1000 - 5 = 995, and the target hears
    // -1 for the lock and then the timestamp.
    Feed(0, 1000, 5000);
    EXPECT_EQ(ticks.times, (std::vector<long>{-1, 5000}));
    EXPECT_EQ(ticks.freqs, (std::vector<int>{48000, 48000}));
    auto t = manager->GetTiming();
    EXPECT_TRUE(t.Locked);
    EXPECT_EQ(t.SeqNumPos, 995);
    // Positions 995 to 999 hold nothing, so five cycles come back empty while the head moves up to
    // 1000.
    for (int i = 0; i < 5; ++i) {
        manager->RecvPackets(out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], nullptr) << i;
    }
    EXPECT_FALSE(manager->IsStreamOk(0));

    // The next packet ticks once; its copy through the second path replaces it silently.
    Feed(0, 1001, 5064);
    Feed(0, 1001, 5064);
    EXPECT_EQ(ticks.times.size(), 3u);
    EXPECT_EQ(ticks.times.back(), 5064);
    manager->RecvPackets(out);  // slot of 1000
    EXPECT_EQ(SeqOf(out[0]), 1000);
    EXPECT_EQ(out[1], nullptr);
    // Each channel reports on its own last read, and an index without a channel gives false.
    EXPECT_TRUE(manager->IsStreamOk(0));
    EXPECT_FALSE(manager->IsStreamOk(1));
    EXPECT_FALSE(manager->IsStreamOk(7));
    manager->RecvPackets(out);
    EXPECT_EQ(SeqOf(out[0]), 1001);

    // Older than the head: dropped without a tick; an older timestamp does not tick either.
    Feed(0, 1002, 5128);
    // Seven reads have brought the head to 1002. The packet numbered 1002 lies exactly at the head
    // and still fits, while 999 is three positions behind it; the lock survives both.
    Feed(0, 999, 4936);
    EXPECT_EQ(ticks.times.size(), 4u);
    EXPECT_TRUE(manager->GetTiming().Locked);
    EXPECT_EQ(manager->GetTiming().SeqNumPos, 1002);
    EXPECT_EQ(manager->GetTiming().SeqNum, 1002);
}

TEST_F(RtpManagerTest, PacketBeyondTheWindowRelocks) {
    ASSERT_TRUE(manager->Init(TwoStereoChannels()).IsOk());
    Feed(0, 1000, 0);
    // From the head at 995 the window covers positions 0 to 8, and 1004 - 995 = 9 is the first
    // outside it. The timing locks anew at 1004 - 5 = 999, for the whole manager although only
    // channel 1 received the packet.
    Feed(1, 1004, 256);  // position 9 = BufSize
    auto t = manager->GetTiming();
    EXPECT_TRUE(t.Locked);
    EXPECT_EQ(t.SeqNumPos, 999);
    EXPECT_EQ(ticks.times, (std::vector<long>{-1, 0, -1, 256}));
    // The relock places 1004 five slots after the read head, just as the first lock did with 1000.
    // Both therefore come out of the sixth read together, although their numbers differ by 4.
    for (int i = 0; i < 6; ++i)
        manager->RecvPackets(out);
    EXPECT_EQ(SeqOf(out[0]), 1000);  // a relock keeps what the rings hold
    EXPECT_EQ(SeqOf(out[1]), 1004);
}

TEST_F(RtpManagerTest, SequenceWrapStaysLockedAndReadingPastEverythingRelocks) {
    ASSERT_TRUE(manager->Init(TwoStereoChannels()).IsOk());
    Feed(0, 65535, 100);
    Feed(0, 0, 164);
    // Number 0 after 65535 counts as one step forward, so the extended number becomes 65536 and no
    // second -1 is heard.
    auto t = manager->GetTiming();
    EXPECT_TRUE(t.Locked);
    EXPECT_EQ(t.SeqNum, 65536);
    EXPECT_EQ(t.LastTimestamp, 164);
    EXPECT_EQ(ticks.times, (std::vector<long>{-1, 100, 164}));
    // The lock left the head at 65535 - 5 = 65530, and eight reads take it to 65538, past the
    // newest packet at 65536.
    for (int i = 0; i < 8; ++i)
        manager->RecvPackets(out);
    EXPECT_GT(manager->GetTiming().SeqNumPos, manager->GetTiming().SeqNum);
    // With the head beyond everything received, a packet that would otherwise be late starts a new
    // lock. Counting restarts from the raw 16-bit number, so the head can be negative, here -4.
    Feed(0, 1, 228);
    EXPECT_EQ(ticks.times, (std::vector<long>{-1, 100, 164, -1, 228}));
    EXPECT_EQ(manager->GetTiming().SeqNumPos, 1 - 5);
}

TEST_F(RtpManagerTest, ForeignAndMalformedDatagramsAreCountedNotPlaced) {
    auto info = TwoStereoChannels();
    // Port 0 leaves the port open: the same host is accepted from port 4000.
    info.RecvChans[0].ExpectedPeer = Network::SockAddr(L"127.0.0.2", 0);
    info.RecvChans[1].PayloadType = 95;
    ASSERT_TRUE(manager->Init(info).IsOk());
    const Network::SockAddr good(L"127.0.0.2", 4000), bad(L"127.0.0.3", 4000);
    auto* c0 = manager->RecvChannel(0);
    auto* c1 = manager->RecvChannel(1);
    manager->OnRtpPacketReceived(c0, MakeRtp(100, 64, 10, 0), bad);
    auto shortOne = std::make_unique<Network::Packet>(16);
    // One byte short of the 12-byte RTP header.
    shortOne->SetDataSize(11);
    manager->OnRtpPacketReceived(c0, std::move(shortOne), good);
    auto v1 = MakeRtp(100, 64, 10, 0);
    Network::GetHeader(*v1)->SetVersion(1);
    manager->OnRtpPacketReceived(c0, std::move(v1), good);
    manager->OnRtpPacketReceived(c0, MakeRtp(110, 64, 10, 0), good);  // mono on a stereo channel
    manager->OnRtpPacketReceived(c1, MakeRtp(93, 4, 10, 0), good);     // 128 channels
    // A refused packet must leave the timing alone, or a stranger could decide where the head
    // stands for the packets that belong here.
    EXPECT_TRUE(ticks.times.empty());
    EXPECT_FALSE(manager->GetTiming().Locked);
    EXPECT_EQ(manager->DroppedCount(0), 4u);
    EXPECT_EQ(manager->DroppedCount(1), 1u);
    // A legacy 24-bit stereo type has the two channels a type-0 channel expects.
    manager->OnRtpPacketReceived(c0, MakeRtp(72, 64, 10, 0), good);
    // This packet repeats timestamp 0, already reported for channel 0, so it adds no third tick.
    manager->OnRtpPacketReceived(c1, MakeRtp(95, 64, 10, 0), bad);  // any sender on channel 1
    EXPECT_EQ(ticks.times, (std::vector<long>{-1, 0}));
    EXPECT_EQ(manager->DroppedCount(0), 4u);
}

TEST_F(RtpManagerTest, SendStampsEveryChannelAlikeAndChecksIndices) {
    auto info = TwoStereoChannels();
    info.SendChans.resize(2);
    info.SendChans[1].PayloadType = 95;
    ASSERT_TRUE(manager->Init(info).IsOk());
    // The 77s show that SendPackets overwrites whatever number and timestamp a packet carries.
    std::vector<std::shared_ptr<Network::Packet>> sent{MakeRtp(100, 64, 77, 77), MakeRtp(95, 64, 77, 77)};
    for (int cycle = 0; cycle < 2; ++cycle) {
        manager->SendPackets(sent);
        for (auto& p : sent) {
            EXPECT_EQ(Network::GetHeader(*p)->SeqNum(), cycle);
            EXPECT_EQ(Network::GetHeader(*p)->Timestamp(), uint32_t(64 * cycle));
        }
    }
    manager->SendPackets({});  // nothing to send still advances the counters
    // This is the fourth call counted from 0, hence number 3 and timestamp 3 * 64 = 192.
    manager->SendPackets(sent);
    EXPECT_EQ(Network::GetHeader(*sent[0])->SeqNum(), 3);
    EXPECT_EQ(Network::GetHeader(*sent[1])->Timestamp(), 192u);

    for (ErrInfo ei : {manager->SetPayloadType(2, 95), manager->SetSendChanAddr(2, {}, {}),
                       manager->SetSendChanAddr2(5, {}, {})}) {
        EXPECT_EQ(ei.GetErrorStr(), L"Incorrect channel index");
        ei.Silent();
    }
    // Type 110 is mono, so the send side totals 2 + 1 = 3 channels while the receive side keeps 2
    // * 2 = 4.
    EXPECT_TRUE(manager->SetPayloadType(1, 110).IsOk());
    EXPECT_EQ(manager->SendChanChannelsCount(1), 1u);
    EXPECT_EQ(manager->SendMonoChannelsCount(), 3u);
    EXPECT_EQ(manager->RecvMonoChannelsCount(), 4u);

    // This channel is built directly and no address is set on it. A null packet is an error, yet
    // sending a real one succeeds.
    Network::RtpSendChan chan(ComponentInfo{}, *reactor, Network::RtpSendChanInfo(), Network::RtpRecvChanInfo(), false);
    ErrInfo badIndex = chan.SetSendAddr(2, {}, {});
    EXPECT_EQ(badIndex.GetErrorStr(), L"Invalid socket index");
    badIndex.Silent();
    ErrInfo empty = chan.Send(nullptr);
    EXPECT_EQ(empty.GetErrorStr(), L"Can not send empty packet");
    empty.Silent();
    EXPECT_TRUE(chan.Send(sent[0]).IsOk());
}

TEST_F(RtpManagerTest, TargetsAndReinit) {
    ErrInfo missing = manager->DelTarget(reinterpret_cast<Network::ISyncTarget*>(this));
    EXPECT_EQ(missing.GetErrorStr(), L"Sync target not found");
    missing.Silent();
    // SetUp has already added this target. One DelTarget is enough to remove it and the next finds
    // nothing, so a repeated AddTarget does not register it twice.
    manager->AddTarget(&ticks);
    EXPECT_TRUE(manager->DelTarget(&ticks).IsOk());
    ErrInfo again = manager->DelTarget(&ticks);
    EXPECT_FALSE(again.IsOk());
    again.Silent();
    manager->AddTarget(&ticks);
    ASSERT_TRUE(manager->Init(TwoStereoChannels()).IsOk());
    Feed(0, 50, 0);
    ASSERT_TRUE(manager->Init(TwoStereoChannels()).IsOk());  // new channels, same timing
    EXPECT_TRUE(manager->GetTiming().Locked);
    EXPECT_EQ(manager->RecvChannelsCount(), 2u);
    // Stop discards the channels, and Start succeeds afterwards without another Init.
    manager->Stop();
    EXPECT_EQ(manager->RecvChannelsCount(), 0u);
    EXPECT_FALSE(manager->IsStarted());
    EXPECT_TRUE(manager->Start().IsOk());
    EXPECT_TRUE(manager->IsStarted());
}

class RtpAudioManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reactor = std::make_unique<Network::NetManager>(L"RtpAudioTest", true, false);
        audio = std::make_unique<Network::RtpAudioManager>(ComponentInfo{L"Audio"}, *reactor);
        audio->AddTarget(&ticks);
    }
    std::unique_ptr<Network::NetManager> reactor;
    std::unique_ptr<Network::RtpAudioManager> audio;
    RtpTicks ticks;
};

TEST_F(RtpAudioManagerTest, RecvAudioLayoutsAndZeroFill) {
    ASSERT_TRUE(audio->Init(TwoStereoChannels()).IsOk());
    // The reference stays in use across the second Init, which sets up the same inner manager
    // again.
    Network::RtpManager& inner = audio->Inner();
    // Lock with PosInBuf 0 so that each packet is read by the next cycle.
    auto info = TwoStereoChannels();
    info.PosInBuf = 0;
    ASSERT_TRUE(audio->Init(info).IsOk());
    inner.OnRtpPacketReceived(inner.RecvChannel(0), MakeRtp(100, 64, 1, 64, 0.5f), {});
    // Ticks raised inside are passed on with the audio manager as their source, not the inner one.
    EXPECT_EQ(ticks.sources, (std::vector<Network::ISyncSource*>{audio.get(), audio.get()}));
    EXPECT_EQ(ticks.times, (std::vector<long>{-1, 64}));

    struct Case {
        const char* name;
        size_t buffers;
        uint32_t frames;
        bool nullSecond;
        std::vector<float> expectFirst;  // first sample of each buffer afterwards
    };
    const Case cases[] = {
        {"packet, then a missing stream zeroed", 4, 64, false, {0.5f, 0.5f, 0.0f, 0.0f}},
        {"another frame count zeroes everything", 4, 32, false, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"five buffers for four channels zero everything", 5, 64, false, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"a null buffer is skipped", 4, 64, true, {0.5f, 9.0f, 0.0f, 0.0f}},
    };
    // One packet is already waiting and each case adds another, so the head cannot run past the
    // newest packet and cause a relock.
    uint16_t seq = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inner.OnRtpPacketReceived(inner.RecvChannel(0), MakeRtp(100, 64, seq, 64u * seq, 0.5f), {});
        ++seq;
        // 9.0 marks samples that nobody wrote, distinct from both silence and the 0.5 in every
        // packet.
        std::vector<std::vector<float>> store(c.buffers, std::vector<float>(64, 9.0f));
        std::vector<float*> bufs;
        for (auto& s : store)
            bufs.push_back(s.data());
        // The storage behind the missing pointer must keep 9.0, while later buffers still receive
        // their own channels.
        if (c.nullSecond)
            bufs[1] = nullptr;
        audio->RecvAudio(bufs, c.frames);
        for (size_t i = 0; i < c.buffers; ++i) {
            EXPECT_NEAR(store[i][0], c.expectFirst[i], 1e-6) << i;
            // The last requested frame is checked too, index 31 in the 32-frame case, to catch a
            // fill that stops early.
            EXPECT_NEAR(store[i][c.frames - 1], c.expectFirst[i], 1e-6) << i;
        }
    }
}

TEST_F(RtpAudioManagerTest, SendAudioBuildsOnePacketPerStream) {
    struct Case {
        uint8_t type;
        size_t bytes;
        uint8_t byte1;
    };
    // With 64 stereo frames, type 95 takes 12 + 64 * 2 * 2 = 268 bytes and type 72 takes 12 + 64 *
    // 2 * 3 = 396. The second byte is the bare type for 95, but for 72 it has the marker bit as
    // well: 0x80 + 0x48 = 0xC8.
    for (const Case& c : {Case{95, 268, 0x5F}, Case{72, 396, 0xC8}}) {
        auto info = TwoStereoChannels();
        info.SendChans[0].PayloadType = c.type;
        ASSERT_TRUE(audio->Init(info).IsOk());
        // Keeps a shared reference to each outgoing packet, so its bytes can be examined after
        // SendAudio has returned.
        struct Capture : Network::IRtpIoProcessor {
            bool ProcessSendPacket(Network::RtpPacket& p, std::vector<Network::RtpPacket>&) override {
                got.push_back(p.GetPacket());
                return true;
            }
            std::vector<std::shared_ptr<Network::Packet>> got;
        } capture;
        audio->SetIoProcessor(&capture);
        std::vector<float> left(64);
        for (size_t i = 0; i < 64; ++i)
            left[i] = float(i) / 64.0f - 0.5f;
        audio->SendAudio({left.data(), nullptr, left.data()}, 64);  // three buffers: nothing
        EXPECT_TRUE(capture.got.empty());
        audio->SendAudio({left.data(), nullptr}, 64);
        ASSERT_EQ(capture.got.size(), 1u);
        const auto& p = *capture.got[0];
        ASSERT_EQ(p.GetDataSize(), c.bytes);
        EXPECT_EQ(uint8_t(p.GetDataPtr()[1]), c.byte1);
        // The right side starts at 1.0, so zeros after the read prove that a null buffer is sent
        // as silence.
        std::vector<float> l(64), r(64, 1.0f);
        Network::GetAudioPayloadChan(p, l.data(), 0, 1, 0, 0);
        Network::GetAudioPayloadChan(p, r.data(), 1, 1, 0, 0);
        for (size_t i = 0; i < 64; ++i) {
            EXPECT_NEAR(l[i], left[i], 1.0f / 16000);
            EXPECT_EQ(r[i], 0.0f);
        }
        // The capture lives only for this pass, so the manager has to drop its pointer before the
        // capture is destroyed.
        audio->SetIoProcessor(nullptr);
    }
}

// The send cycle runs on the audio device's thread: once its packets are back from the
// channels, a steady send fills them again instead of allocating.
TEST_F(RtpAudioManagerTest, ASteadySendAllocatesNothingPerCycle) {
    ASSERT_TRUE(audio->Init(TwoStereoChannels()).IsOk());
    // Counting guards against an empty success, since a manager that sent nothing would allocate
    // nothing either. No packet is held here, because a held one could not come back for reuse.
    struct Count : Network::IRtpIoProcessor {
        bool ProcessSendPacket(Network::RtpPacket&, std::vector<Network::RtpPacket>&) override {
            ++sent;
            return true;
        }
        int sent = 0;
    } count;
    audio->SetIoProcessor(&count);
    std::vector<float> left(64, 0.25f);
    // Built once outside the measured loop, as a vector made for each call would itself allocate.
    const std::vector<const float*> buffers{left.data(), left.data()};
    for (int i = 0; i < 8; ++i)
        audio->SendAudio(buffers, 64);
    size_t allocations = 0;
    {
        karbis_test::AllocationCounter counter;
        for (int i = 0; i < 1000; ++i)
            audio->SendAudio(buffers, 64);
        // Read while the counter is still alive and before the expectations, whose own allocations
        // must not count.
        allocations = counter.Allocations();
    }
    audio->SetIoProcessor(nullptr);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(count.sent, 1008);
}

}  // namespace rtp_manager_test
