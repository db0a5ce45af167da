/*
 * Drives the Rovalink device driver against a separate peer process that plays the device on
 * loopback addresses. A test starts the peer with options for the unit it should play, makes a
 * device of a matching or deliberately wrong type on two reactors, one for JSON control and one
 * for RTP, and takes it through Init, Start, Stop and Deinit. Results are read from three sides:
 * the driver's getters and error texts, the process log, and the event lines of the peer. The peer
 * must be ready before Init, which talks to the device at once. Commands sent to the peer later
 * make it send, forge or withhold messages in the middle of a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "audiodevs/IRovalinkDevice.h"
#include "json/IJsonUdpManager.h"
#include "json/JsonMsgAsioDriver.h"
#include "network/NetManager.h"
#include "text/text_conv.h"
#include "rovalink_peer_process.h"

using Rovalink::DeviceConnectState;
using Rovalink::DeviceType;
using Rovalink::IDeviceQm310;

namespace rovalink_device_test {

// The condition runs on the calling thread, at least once and then about every 10 ms, so it must
// stand being repeated.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Finds the text anywhere in a record, among all records since the last Clear. Clear the log
// before the step under test if an earlier one could have written the same text.
bool LogHas(const std::wstring& text) {
    for (const auto& t : karbis_test::ProcessLog()->Texts())
        if (t.find(text) != std::wstring::npos)
            return true;
    return false;
}

// Level and zero crossings of one mono stream, across cycles. A cycle whose packet did not come
// in time (a loaded machine delays the peer) is silent: it is counted apart, not measured.
struct StreamMeter {
    double sumSquares = 0;
    uint64_t samples = 0;
    uint64_t crossings = 0;
    uint64_t silentCycles = 0;
    float last = 0;
    void Add(const float* data, uint64_t n) {
        // Only a cycle that is exactly zero throughout counts as silent; a tone that merely passes
        // through zero does not.
        if (std::all_of(data, data + n, [](float v) { return v == 0.0f; })) {
            ++silentCycles;
            return;
        }
        for (uint64_t i = 0; i < n; ++i) {
            sumSquares += double(data[i]) * data[i];
            // Zero counts as positive, so a sample that lies exactly on it does not add a second
            // crossing. Because last is kept between calls, a change of sign between two cycles is
            // counted too.
            if ((data[i] >= 0) != (last >= 0))
                ++crossings;
            last = data[i];
        }
        samples += n;
    }
    // With nothing measured this gives 0 and not NaN, so a dead stream fails with a readable
    // number.
    double Rms() const { return samples ? std::sqrt(sumSquares / double(samples)) : 0; }
    // A period has two crossings: 1000 of them in 48000 samples are 500 Hz at 48 kHz. Silent
    // cycles add neither samples nor crossings, so they do not pull the result down.
    double Freq() const { return samples ? crossings / 2.0 * 48000.0 / double(samples) : 0; }
};

// The number after `"key": ` in one of the peer's event lines; NaN when absent.
double NumberAfter(const std::string& line, const std::string& key) {
    // The tag includes the space after the colon, so the peer's spacing has to match exactly.
    const std::string tag = "\"" + key + "\": ";
    const size_t at = line.find(tag);
    // NaN fails every EXPECT_NEAR, so a missing key cannot pass for a measured 0.
    return at == std::string::npos ? std::nan("") : std::strtod(line.c_str() + at + tag.size(), nullptr);
}

// The error's text holds `text`.
::testing::AssertionResult HasText(const char*, const char*, const ErrInfo& ei, const std::wstring& text) {
    // A successful result never matches, whatever text is asked for. The two unnamed parameters
    // are the argument expressions that EXPECT_PRED_FORMAT2 hands over.
    if (!ei.IsOk() && ei.GetErrorText().find(text) != std::wstring::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error \"" << text::UTF16_UTF8(ei.GetErrorText()) << "\" lacks \""
                                         << text::UTF16_UTF8(text) << "\"";
}

}  // namespace rovalink_device_test

using rovalink_device_test::Eventually;
using rovalink_device_test::NumberAfter;
using rovalink_device_test::HasText;
using rovalink_device_test::LogHas;

class RovalinkDevice : public ::testing::Test {
protected:
    void SetUp() override {
        jsonReactor = std::make_unique<Network::NetManager>(L"RovalinkJson", true, false);
        rtpReactor = std::make_unique<Network::NetManager>(L"RovalinkRtp", true, false);
        // net is an address prefix to which the last digit is added: 2 for the device, 1 for the
        // host.
        net = rovalink_test::OwnLoopbackNet();
        init.devAddr = Wide(net + "2");
        init.hostAddr = Wide(net + "1");
        // A port of its own: the socket layer delivers nothing to a socket bound to port 0.
        init.hostPort = 15001;
    }
    // Widens byte by byte, which is right only for ASCII text such as addresses.
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    std::unique_ptr<rovalink_test::PeerProcess> StartPeer(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--control", net + "2:15001", "--lifetime", "30", "--commands"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<rovalink_test::PeerProcess>(args);
        // Waits until the peer reports itself ready, or the first request of Init could go out
        // before anyone listens. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(peer->WaitFor("\"ready\""));
        return peer;
    }
    // Takes ownership of what CreateDevice returns, which is null for an unknown type.
    std::unique_ptr<Rovalink::IDevice> Make(DeviceType type) {
        return std::unique_ptr<Rovalink::IDevice>(Rovalink::CreateDevice(type, *jsonReactor, *rtpReactor));
    }

    // Fixture members, so they outlive the devices that the tests hold as locals and that were
    // created on them.
    std::unique_ptr<Network::NetManager> jsonReactor, rtpReactor;
    std::string net;
    Rovalink::DeviceInitSettings init;
};

TEST_F(RovalinkDevice, LifeCycleFollowsTheStateTable) {
    EXPECT_EQ(Make(DeviceType(3)), nullptr);
    auto peer = StartPeer({"--unit-type", "QM3", "--unit-id", "QM3-UNIT-0042"});
    auto dev = Make(DeviceType::QM3);
    ASSERT_TRUE(dev);
    // A device converts to the interface of its own type and gives null for the other two.
    EXPECT_NE(static_cast<Rovalink::IDeviceQm3*>(*dev), nullptr);
    EXPECT_EQ(static_cast<IDeviceQm310*>(*dev), nullptr);
    EXPECT_EQ(static_cast<Rovalink::IDeviceQm320*>(*dev), nullptr);

    // Before Init, Start reports an error, while Stop and Deinit do nothing and leave the state
    // Disconnected.
    ErrInfo ei = dev->Start({});
    EXPECT_PRED_FORMAT2(HasText, ei, L"Cannot start: device not connected");
    dev->Stop();
    dev->Deinit();
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Disconnected);

    // Makes sure that the connection record looked for below comes from this Init.
    karbis_test::ProcessLog()->Clear();
    ei = dev->Init(init);
    ASSERT_TRUE(ei.IsOk()) << text::UTF16_UTF8(ei.GetErrorText());
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Connected);
    EXPECT_EQ(dev->GetDeviceId(), L"QM3-UNIT-0042");
    EXPECT_EQ(dev->GetSampleFreq(), 48000u);
    EXPECT_EQ(dev->GetNumRecordChannels(), 2u);
    EXPECT_EQ(dev->GetNumCycleSamples(), 192u);
    EXPECT_TRUE(LogHas(L"Device connected: " + Wide(net) + L"2:15001 type=QM3 id=QM3-UNIT-0042; rec.chans=2 play.chans=2"));
    // The second Init is refused and leaves the existing connection as it was.
    ei = dev->Init(init);
    EXPECT_PRED_FORMAT2(HasText, ei, L"Can not init object, device already connected");
    dev->Stop();  // Connected: nothing
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Connected);

    ASSERT_TRUE(dev->Start({}).IsOk());
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::RtpActive);
    // Start requires exactly the Connected state, so a device that is already streaming gets the
    // same text as one that is not connected.
    ei = dev->Start({});
    EXPECT_PRED_FORMAT2(HasText, ei, L"Cannot start: device not connected");
    dev->Stop();
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Connected);
    // Stop also tells the device to switch off both of its inputs.
    EXPECT_TRUE(peer->WaitFor("\"inputs\": [\"off\", \"off\"]", 3000));
    dev->Deinit();
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Disconnected);
    EXPECT_EQ(dev->GetDeviceId(), L"");
    EXPECT_EQ(dev->GetSampleFreq(), 0u);
    // A QM3 is never asked for its state.
    for (const auto& line : peer->Lines())
        EXPECT_EQ(line.find("get_state"), std::string::npos) << line;
}

TEST_F(RovalinkDevice, InitFailuresLeaveItDisconnected) {
    // error is looked for in the result of Init, logged in the process log unless it is empty.
    // Only the last row changes hostPort.
    struct Row {
        DeviceType type;
        std::vector<std::string> peerArgs;
        std::wstring error;
        std::wstring logged;
        uint16_t hostPort = 15001;
    };
    // Without an acknowledgement the send itself fails; with one but no answer, the wait for the
    // reply does. An answer from the wrong type of unit is logged and not accepted, so it too ends
    // in a timeout. Unit counts of 17 inputs or 40 outputs are refused by number.
    const std::vector<Row> rows = {
        {DeviceType::QM3, {"--unit-type", "QM3", "--no-ack"}, L"Rovalink device : send 'get_dev_info' : Timeout on 'ack' response", L""},
        {DeviceType::QM3, {"--unit-type", "QM3", "--no-answer"}, L"Rovalink device Init() : Timeout on response to 'get_dev_info'", L""},
        {DeviceType::QM310, {"--device-freq", "0"}, L"Rovalink device Init() : Timeout on response to 'get_state'", L""},
        {DeviceType::QM320, {"--unit-type", "QM320", "--device-freq", "0"}, L"Rovalink device Init() : Timeout on response to 'get_state'", L""},
        {DeviceType::QM3, {"--unit-type", "QM320"}, L"Rovalink device Init() : Timeout on response to 'get_dev_info'",
         L"Unexpected device type: 'QM320' instead of 'QM3'"},
        {DeviceType::QM3, {"--unit-type", "QM3", "--inputs", "17"}, L"17 inputs", L""},
        {DeviceType::QM3, {"--unit-type", "QM3", "--outputs", "40"}, L"40 outputs", L""},
        // Port 0 could never receive an acknowledgement: refused at once, nothing sent.
        {DeviceType::QM3, {"--unit-type", "QM3", "--lifetime", "5"}, L"port 0 cannot receive the device's replies", L"", 0},
    };
    for (const Row& row : rows) {
        // The last argument names the failing row, for example "--no-ack".
        SCOPED_TRACE(row.peerArgs.back());
        auto peer = StartPeer(row.peerArgs);
        auto dev = Make(row.type);
        karbis_test::ProcessLog()->Clear();
        Rovalink::DeviceInitSettings settings = init;
        settings.hostPort = row.hostPort;
        const auto started = std::chrono::steady_clock::now();
        ErrInfo ei = dev->Init(settings);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_PRED_FORMAT2(HasText, ei, row.error);
        // Bounds the whole of Init, so a wait that never gives up fails the row.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Disconnected);
        EXPECT_EQ(dev->GetDeviceId(), L"");
        if (!row.logged.empty()) {
            EXPECT_TRUE(LogHas(row.logged));
        }
        if (row.hostPort == 0) {
            EXPECT_LT(took, std::chrono::milliseconds(500));
            // The speed alone would not prove that nothing was sent, so the peer is watched for
            // another 300 ms.
            EXPECT_FALSE(peer->WaitFor("get_dev_info", 300));
        }
    }
}

TEST_F(RovalinkDevice, StartChecksFrequencyAndPortsAndNamesTheStreams) {
    {
        // Init accepts 96 kHz and reports it; only Start refuses. The block ends this device and
        // peer before the next peer takes the same address and port.
        auto peer = StartPeer({"--device-freq", "96000"});
        auto dev = Make(DeviceType::QM310);
        ASSERT_TRUE(dev->Init(init).IsOk());
        EXPECT_EQ(dev->GetSampleFreq(), 96000u);
        ErrInfo ei = dev->Start({});
        EXPECT_PRED_FORMAT2(HasText, ei, L"Cannot start: invalid sample frequency");
        EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Connected);
    }
    auto peer = StartPeer({"--unit-type", "QM3", "--rtp-port", "5004", "--rtp"});
    auto dev = Make(DeviceType::QM3);
    ASSERT_TRUE(dev->Init(init).IsOk());
    Rovalink::DeviceStartSettings start;
    start.hostRtpPort = 65532;  // the second input would need 65536
    ErrInfo ei = dev->Start(start);
    EXPECT_PRED_FORMAT2(HasText, ei, L"65532");
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Connected);

    size_t recordCount = 0, playbackCount = 0;
    // The inputs use this port plus 2 and plus 4, here 30004 and 30006. From 65532 the second
    // would be 65536, one past the last port.
    start.hostRtpPort = 30002;
    start.cycleCallback = [&](const std::vector<float*>& rec, std::vector<float*>& play, uint64_t) {
        // Written during the cycles and read only after Stop, when none is running any more.
        recordCount = rec.size();
        playbackCount = play.size();
    };
    ASSERT_TRUE(dev->Start(start).IsOk());
    EXPECT_TRUE(peer->WaitFor("\"inputs\": [\"" + net + "1:30004\", \"" + net + "1:30006\"]", 3000));
    // The device streams to those ports and receives at 5004 and 5006.
    EXPECT_TRUE(peer->WaitFor("\"output\": 1", 3000));
    EXPECT_NE(peer->LastLine().find("\"sender\": \"" + net + "1:"), std::string::npos) << peer->LastLine();
    dev->Stop();
    // Four buffers each way for two inputs and two outputs, so each stream carries two channels.
    EXPECT_EQ(recordCount, 4u);
    EXPECT_EQ(playbackCount, 4u);
}

// The connection reports deliveries one after another on its own thread; a second report (the
// answer to the device's "get_time", another caller's request) may come before the waiter of the
// first has looked. The device here acknowledges nothing, so only the reports made below count.
TEST_F(RovalinkDevice, ALaterDeliveryDoesNotHideTheAwaitedOne) {
    auto peer = StartPeer({"--unit-type", "QM3"});
    auto dev = Make(DeviceType::QM3);
    ASSERT_TRUE(dev->Init(init).IsOk());
    // Only after Init, which needs the acknowledgements itself.
    peer->Command(R"({"ack": false})");
    ASSERT_TRUE(peer->WaitFor("command_done"));
    // Written by the starter thread and read after the join, so it needs no lock.
    ErrInfo started;
    std::thread starter([&] {
        Rovalink::DeviceStartSettings start;
        start.hostRtpPort = 30002;
        started = dev->Start(start);
    });
    // Kept in a variable and asserted after the join: an ASSERT here would leave the test while
    // the thread is still joinable, and destroying such a thread ends the process.
    const bool heard = peer->WaitFor("\"msg\": \"set_inputs\"", 3000);
    if (heard) {
        auto awaited = std::make_shared<Network::JsonMsgSetInputs>();
        // The id comes from the peer's own line, so the delivery reported below belongs to the
        // request that Start is waiting on.
        awaited->MsgId = uint32_t(NumberAfter(peer->LastLine(), "msg_id"));
        auto* connection = dynamic_cast<Network::IJsonUdpReceiver*>(dev.get());
        ASSERT_NE(connection, nullptr);
        connection->OnMsgDelivered(nullptr, awaited);
        // Follows at once and is of another type. If the driver kept only the latest delivery, the
        // waiter would miss its own and time out on "set_inputs".
        connection->OnMsgDelivered(nullptr, std::make_shared<Network::JsonMsgCurTime>());
    }
    starter.join();
    ASSERT_TRUE(heard);
    // Past "set_inputs", Start waits for "get_inputs", which the device withholds as well.
    EXPECT_PRED_FORMAT2(HasText, started, L"send 'get_inputs' : Timeout on 'ack' response");
    EXPECT_EQ(dev->GetDeviceConnectState(), DeviceConnectState::Connected);
}

TEST_F(RovalinkDevice, AudioTravelsBothWaysAndTimeIsAnswered) {
    auto peer = StartPeer({"--unit-type", "QM3", "--rtp", "--get-time-ms", "500"});
    auto dev = Make(DeviceType::QM3);
    ASSERT_TRUE(dev->Init(init).IsOk());

    std::array<rovalink_device_test::StreamMeter, 4> meters;
    // One period is 64 samples, so the 192 of a cycle hold exactly three. The same buffer can be
    // played in each cycle without a jump that would add crossings.
    std::vector<float> tone(192);
    for (size_t i = 0; i < tone.size(); ++i)  // 750 Hz: whole periods in every 4 ms cycle
        tone[i] = 0.5f * float(std::sin(2 * M_PI * 750.0 * double(i) / 48000.0));
    std::atomic<uint64_t> cycles{0};
    Rovalink::DeviceStartSettings start;
    start.hostRtpPort = 30002;
    start.cycleCallback = [&](const std::vector<float*>& rec, std::vector<float*>& play, uint64_t n) {
        ++cycles;
        // The first cycles run before reception has locked; measure the steady part only.
        if (cycles > 50)
            for (size_t c = 0; c < rec.size() && c < meters.size(); ++c)
                meters[c].Add(rec[c], n);
        // Odd channels get half the level, so left and right exchanged would show in the peer's
        // rms pair.
        for (size_t c = 0; c < play.size(); ++c)
            for (uint64_t i = 0; i < n; ++i)
                play[c][i] = c % 2 == 0 ? tone[i] : tone[i] * 0.5f;
    };
    ASSERT_TRUE(dev->Start(start).IsOk());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    dev->Stop();
    // Two seconds of 4 ms cycles make about 500, so 300 leaves room for a slow machine.
    EXPECT_GT(cycles.load(), 300u);
    // Pairs of rms and frequency. A sine of amplitude 0.5 has an rms of 0.5 / 1.414 = 0.354, and
    // half of that is 0.177. The first two channels belong to one stream, the last two to the
    // other.
    const double expected[4][2] = {{0.354, 500}, {0.177, 500}, {0.354, 1000}, {0.177, 1000}};
    for (size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        // samples / 192 is the number of cycles with a tone; the silent ones must be fewer than a
        // fifth of it. With 400 of the former, 79 silent cycles pass and 80 fail. Rms and Freq
        // skip silence, so they would not notice a stream that was mostly missing.
        EXPECT_LT(meters[c].silentCycles * 5, meters[c].samples / 192) << "most cycles carry the tone";
        EXPECT_NEAR(meters[c].Rms(), expected[c][0], 0.03);
        EXPECT_NEAR(meters[c].Freq(), expected[c][1], 15);
    }
    // What the cycle wrote reached both device outputs, as legacy 48 kHz L24.
    for (int out : {0, 1}) {
        ASSERT_TRUE(peer->WaitFor("\"output\": " + std::to_string(out), 3000));
        const std::string& line = peer->LastLine();
        EXPECT_NE(line.find("\"pt\": 72"), std::string::npos) << line;
        // The peer counts zero crossings in every fifth packet: a few hertz of slack.
        EXPECT_NEAR(rovalink_device_test::NumberAfter(line, "freq"), 750, 10) << line;
        // The first value of the pair is the even channel at full level, 0.354; the digits after
        // 0.35 are left open.
        EXPECT_NE(line.find("\"rms\": [0.35"), std::string::npos) << line;
    }
    EXPECT_TRUE(peer->WaitFor("\"msg\": \"cur_time\"", 3000));

    // With its own playback buffers the owner finds the list empty at every cycle's start.
    std::vector<std::vector<float>> own(4, std::vector<float>(192, 0.25f));
    uint64_t filledAtStart = 0;
    std::atomic<uint64_t> externalCycles{0};
    std::atomic<bool> inCycle{false};
    // Now the callback has to supply the playback pointers itself, in each cycle.
    start.allocPlaybackBuffers = false;
    start.cycleCallback = [&](const std::vector<float*>&, std::vector<float*>& play, uint64_t) {
        inCycle = true;
        for (size_t c = 0; c < play.size(); ++c) {
            filledAtStart += play[c] != nullptr;
            // own is declared outside the callback, so the samples are still there after the cycle
            // returns. It has a buffer for each of the four channels.
            play[c] = own[c].data();
        }
        // A slow cycle widens the window in which Stop meets a running one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++externalCycles;
        inCycle = false;
    };
    ASSERT_TRUE(dev->Start(start).IsOk());
    ASSERT_TRUE(Eventually([&] { return externalCycles > 50; }));
    // Stop is to be called in the middle of a cycle, so the test first waits to see one running.
    ASSERT_TRUE(Eventually([&] { return inCycle.load(); }, 1000));
    dev->Stop();
    // Stop came back only after the running cycle had left.
    EXPECT_FALSE(inCycle);
    // A pointer left over from the cycle before would have been counted here.
    EXPECT_EQ(filledAtStart, 0u);
    dev->Deinit();
}

TEST_F(RovalinkDevice, ForgedStateFromAnotherSenderChangesNothing) {
    auto peer = StartPeer({});
    auto dev = Make(DeviceType::QM310);
    ASSERT_TRUE(dev->Init(init).IsOk());
    ASSERT_EQ(dev->GetSampleFreq(), 48000u);
    // The same message in both halves of the test: that it takes effect below shows that the
    // sender was the reason it did not take effect here, and not its content.
    peer->Command(R"({"forge": {"msg": "state", "device_freq": 44100, "inputs": [{"select": "aes"}]}})");
    ASSERT_TRUE(peer->WaitFor("command_done"));
    // Nothing reports that a message was ignored, so the driver gets half a second in which to
    // react wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(dev->GetSampleFreq(), 48000u);
    // The same from the device itself is taken.
    peer->Command(R"({"send": {"msg": "state", "device_freq": 44100, "inputs": [{"select": "aes"}]}})");
    EXPECT_TRUE(Eventually([&] { return dev->GetSampleFreq() == 44100u; }));
}

TEST_F(RovalinkDevice, Qm310ControlsAndBypass) {
    auto peer = StartPeer({});
    auto dev = Make(DeviceType::QM310);
    ASSERT_TRUE(dev->Init(init).IsOk());
    IDeviceQm310* qm = *dev;
    ASSERT_NE(qm, nullptr);
    IDeviceQm310::Bypass bypass{};
    // The last argument chooses between the value the driver holds, with false, and asking the
    // device first, with true. None means that no bypass state is known yet.
    ASSERT_TRUE(qm->GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm310::BypassNone);

    ASSERT_TRUE(qm->SetInputSelection(IDeviceQm310::DigitalAes, IDeviceQm310::Minus10dBu));
    EXPECT_TRUE(peer->WaitFor("\"inputs\": [{\"gain\": \"-10dBu\", \"select\": \"aes\"}], \"msg\": \"set_state\""));
    IDeviceQm310::Input input{};
    IDeviceQm310::Gain gain{};
    uint32_t freq = 0;
    // The new selection can be read at once, without asking the device.
    ASSERT_TRUE(qm->GetInputSelection(input, gain, freq, false));
    EXPECT_EQ(input, IDeviceQm310::DigitalAes);
    EXPECT_EQ(gain, IDeviceQm310::Minus10dBu);

    ASSERT_TRUE(qm->SetSampleFreq(44100));
    ASSERT_TRUE(peer->WaitFor("\"device_freq\": 44100, \"msg\": \"set_state\""));
    // The frequency travels alone, so changing it does not send the input selection again.
    EXPECT_EQ(peer->LastLine().find("\"inputs\""), std::string::npos) << peer->LastLine();
    EXPECT_EQ(dev->GetSampleFreq(), 44100u);

    // Control protocol 1: the driver switches the bypass and reads it back.
    ASSERT_TRUE(qm->SetBypass(true));
    ASSERT_TRUE(qm->GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm310::BypassOn);
    ASSERT_TRUE(qm->GetBypass(bypass, true));
    EXPECT_EQ(bypass, IDeviceQm310::BypassOn);

    // After Deinit the getters still return true but give the starting values again, 48000 and not
    // the 44100 set above. qm stays usable because dev still owns the object.
    dev->Deinit();
    ASSERT_TRUE(qm->GetInputSelection(input, gain, freq, false));
    EXPECT_EQ(input, IDeviceQm310::Analog);
    EXPECT_EQ(gain, IDeviceQm310::Plus4dBu);
    EXPECT_EQ(freq, 48000u);
    ASSERT_TRUE(qm->GetBypass(bypass, false));
    EXPECT_EQ(bypass, IDeviceQm310::BypassNone);
}

TEST_F(RovalinkDevice, Qm310ProtocolTwoAndEmptyStateReports) {
    {
        // Version 2: the driver asks for the switch and never sets it.
        auto peer = StartPeer({"--control-protocol", "2"});
        auto dev = Make(DeviceType::QM310);
        ASSERT_TRUE(dev->Init(init).IsOk());
        IDeviceQm310* qm = *dev;
        IDeviceQm310::Bypass bypass{};
        ASSERT_TRUE(qm->GetBypass(bypass, false));
        // Off and not None although nothing has been asked here: under this version the switch is
        // already known after Init.
        EXPECT_EQ(bypass, IDeviceQm310::BypassOff);
        EXPECT_FALSE(qm->SetBypass(true));
        // Leaves time for an unwanted request to reach the peer before its lines are searched.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto& line : peer->Lines())
            EXPECT_EQ(line.find("set_bypass"), std::string::npos) << line;
    }
    // A state without inputs sets the frequency but does not count as a report.
    auto peer = StartPeer({"--state-without-inputs"});
    auto dev = Make(DeviceType::QM310);
    // Init is content with the frequency from such a state; a row of the failure test shows that
    // it times out when the frequency is 0.
    ASSERT_TRUE(dev->Init(init).IsOk());
    IDeviceQm310* qm = *dev;
    IDeviceQm310::Input input{};
    IDeviceQm310::Gain gain{};
    uint32_t freq = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(qm->GetInputSelection(input, gain, freq, true));
    // The lower bound shows that the call really waited for a report with inputs and did not fail
    // at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    EXPECT_TRUE(LogHas(L"Device response timeout expired for expected \"state\""));
}

TEST_F(RovalinkDevice, Qm320PlaceholdersAndReportChecks) {
    auto peer = StartPeer({"--unit-type", "QM320", "--no-tuner-reports"});
    auto dev = Make(DeviceType::QM320);
    ASSERT_TRUE(dev->Init(init).IsOk());  // the three first requests time out; Init still succeeds
    Rovalink::IDeviceQm320* qm = *dev;
    ASSERT_NE(qm, nullptr);
    uint32_t freqs[2] = {};
    Rovalink::Qm320TunerQualityValues quality[2];
    Rovalink::Qm320TunerRdsData rds[2];
    ASSERT_TRUE(qm->GetUnitRadioFreqs(freqs, false));
    // A placeholder: before any report the getter returns true with 100500 for both tuners, so
    // true alone does not mean that the device has answered.
    EXPECT_EQ(freqs[0], 100500u);
    EXPECT_EQ(freqs[1], 100500u);
    ASSERT_TRUE(qm->GetUnitRadioQuality(quality, false));
    EXPECT_EQ(quality[1].rssi, 0);
    ASSERT_TRUE(qm->GetUnitRdsData(rds, false));
    EXPECT_EQ(rds[0].psrv, L"");

    karbis_test::ProcessLog()->Clear();
    // Three values for two tuners: the list is refused whole and the earlier frequencies stay,
    // unlike the short lists further down.
    peer->Command(R"({"send": {"msg": "fm_freq", "freq": [1, 2, 3]}})");
    ASSERT_TRUE(Eventually([] { return LogHas(L"Freq list size is not correct"); }));
    ASSERT_TRUE(qm->GetUnitRadioFreqs(freqs, false));
    EXPECT_EQ(freqs[1], 100500u);

    // Unasked and with short lists: what a list lacks reads as empty.
    peer->Command(R"({"send": {"msg": "rds_data", "text": ["one", "two"], "psrv": ["P1"], "time": []}})");
    peer->Command(R"({"send": {"msg": "fm_quality", "rssi": [40, 41], "snr": [30]}})");
    // The two messages take effect separately, so one value from each is awaited before the rest
    // is checked.
    ASSERT_TRUE(Eventually([&] {
        return qm->GetUnitRdsData(rds, false) && rds[1].text == L"two" && qm->GetUnitRadioQuality(quality, false) &&
               quality[1].rssi == 41;
    }));
    // Lists are read by tuner index: "psrv" has one entry, so tuner 0 gets P1 and tuner 1 an empty
    // text. In the same way "snr" gives 30 and then 0.
    EXPECT_EQ(rds[0].psrv, L"P1");
    EXPECT_EQ(rds[1].psrv, L"");
    EXPECT_EQ(quality[0].snr, 30);
    EXPECT_EQ(quality[1].snr, 0);
    // Asking the device fails, because this peer sends no tuner reports, although held values can
    // still be read.
    EXPECT_FALSE(qm->GetUnitRadioFreqs(freqs, true));
}

TEST_F(RovalinkDevice, Qm320RetunesAndEmptiesAtDeinit) {
    auto peer = StartPeer({"--unit-type", "QM320"});
    auto dev = Make(DeviceType::QM320);
    ASSERT_TRUE(dev->Init(init).IsOk());
    Rovalink::IDeviceQm320* qm = *dev;
    uint32_t freqs[2] = {};
    ASSERT_TRUE(qm->GetUnitRadioFreqs(freqs, false));
    // Already the peer's values and not the placeholder, as Init has asked for them.
    EXPECT_EQ(freqs[0], 8750u);
    EXPECT_EQ(freqs[1], 10800u);
    Rovalink::Qm320TunerRdsData rds[2];
    ASSERT_TRUE(qm->GetUnitRdsData(rds, true));
    EXPECT_EQ(rds[1].psrv, L"STANDIN");

    const uint32_t wanted[2] = {99000, 101700};
    ASSERT_TRUE(qm->SetUnitRadioFreqs(wanted));
    // Both tuners go into one message, and the driver then returns the new pair without asking
    // again.
    EXPECT_TRUE(peer->WaitFor("\"freq\": [99000, 101700], \"msg\": \"set_fm_freq\""));
    ASSERT_TRUE(qm->GetUnitRadioFreqs(freqs, false));
    EXPECT_EQ(freqs[0], 99000u);
    EXPECT_EQ(freqs[1], 101700u);

    dev->Deinit();
    // The 7 serves as a marker. After Deinit the getter returns true but writes nothing, so a
    // caller must set the array beforehand and not take true to mean that it was filled.
    uint32_t untouched[2] = {7, 7};
    EXPECT_TRUE(qm->GetUnitRadioFreqs(untouched, false));
    EXPECT_EQ(untouched[0], 7u);
}
