// Live-input channels with their DTMF settings and switch patterns, remote commands and the
// DTMF recognition statistics.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "playdevs/inet-audio-connect-info.h"
#include "record_test_util.h"
#include "records/RetransmissionChannels.h"

namespace retransmission_channels_test {

using namespace VexoPlayer;
using karbis_record_test::Masked;
using karbis_record_test::Parse;
using karbis_record_test::Text;

// The type is spliced in as it stands, so it must need no JSON escaping.
std::wstring Channel(const std::wstring& type, int number, bool active, const std::wstring& more = L"") {
    return L"{\"Type\":\"" + type + L"\",\"Number\":" + std::to_wstring(number) +
           L",\"IsActive\":" + (active ? L"true" : L"false") + more + L"}";
}

// Keeps the list order, so a comparison checks both which channels were kept and where they stand.
// Each entry is dereferenced, so the list must hold no null pointer.
std::vector<int32_t> Numbers(const RetransmissionChannels& list) {
    std::vector<int32_t> numbers;
    for (const auto& channel : list.Channels)
        numbers.push_back(channel->Number);
    return numbers;
}

TEST(RetransmissionChannelRecord, NewChannelWritesItsDefaults) {
    // The whole text is compared, so adding a member or changing a default fails here. The Id is
    // expected as * after Masked, which keeps its actual value out of the check.
    EXPECT_EQ(Masked(Text(RetransmissionChannel())),
              L"{\"AudioBlockSizeSmpl\":480,\"AudioBufferSizeSmpl\":4800,\"Device\":\"\",\"DtmfConfig\":{"
              L"\"ChannelsMode\":\"Stereo\",\"Gain\":0.0,\"MaxBreak\":40,\"MaxSignal\":80,\"MinBreak\":40,"
              L"\"MinSignal\":80,\"SsnRatio\":67,\"Threshold\":-35,\"VerboseMode\":false},\"DtmfSwitchPatterns\":[],"
              L"\"Id\":\"*\",\"InetAudioBufferSizeMs\":1000,\"IsActive\":true,\"Number\":0,\"OutputGain\":0.0,"
              L"\"SilenceThresholds\":{\"SignalActivationLevel\":-45.0,\"SignalActivationTime\":2000,"
              L"\"SignalDeactivationLevel\":-52.0,\"SignalDeactivationTime\":5000},\"Type\":\"Undefined\","
              L"\"UserName\":\"\"}");
    EXPECT_EQ(Text(RetransmissionChannels()), L"{\"Channels\":[]}");
}

TEST(RetransmissionChannelsRecord, ReadingNumbersKindsAndDuplicates) {
    std::wstring many = L"{\"Channels\":[";
    // The bound is inclusive: i runs from 0 to 64 and gives 65 active channels numbered 1 to 65.
    // The last case expects that read to fail with nothing kept.
    for (int i = 0; i <= 64; ++i)
        many += (i ? L"," : L"") + Channel(L"SoundCardChannel", i + 1, true);
    many += L"]}";
    struct Case {
        std::wstring json;
        bool result;
        std::vector<int32_t> numbers;
    };
    // A repeated number among active channels ends the read: 1, 1, 2 gives false and leaves only
    // the first 1. Inactive channels take no part in that check. Whatever number they were written
    // with, they get -1, -2 in order, so active 1, inactive 1, inactive 7, active 2 becomes 1, -1,
    // -2, 2. Entries whose type is unsupported, missing or in the wrong letter case are left out
    // without failing the read.
    const Case cases[] = {
        {L"{}", true, {}},
        {L"{\"Channels\":{}}", true, {}},
        {L"{\"Channels\":[" + Channel(L"SoundCardChannel", 1, true) + L"," + Channel(L"InternetChannel", 1, true) +
             L"," + Channel(L"SoundCardChannel", 2, true) + L"]}",
         false, {1}},
        {L"{\"Channels\":[" + Channel(L"SoundCardChannel", 1, true) + L"," + Channel(L"SoundCardChannel", 1, false) +
             L"," + Channel(L"InternetChannel", 7, false) + L"," + Channel(L"InternetChannel", 2, true) + L"]}",
         true, {1, -1, -2, 2}},
        {L"{\"Channels\":[" + Channel(L"WebSocketChannel", 1, true) + L"," + Channel(L"Undefined", 2, true) +
             L",{\"Number\":3}," + Channel(L"soundcardchannel", 4, true) + L"," + Channel(L"SoundCardChannel", 5, true) +
             L"]}",
         true, {5}},
        {many, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json.substr(0, 300)));
        RetransmissionChannels list;
        // Starts with one channel, whose default number is 0. No case expects a 0, so an entry
        // that survived the read would show up, also where the read fails or finds no Channels.
        list.Channels.push_back(std::make_shared<RetransmissionChannel>());
        EXPECT_EQ(list.SetFromJson(Parse(c.json)), c.result);
        EXPECT_EQ(Numbers(list), c.numbers);
        if (c.result) {
            karbis_record_test::ExpectStableRoundTrip(list);
        }
    }
}

TEST(RetransmissionChannelRecord, MembersDtmfAndPatternsRead) {
    const std::wstring json =
        L"{\"Type\":\"InternetChannel\",\"UserName\":\"Live\",\"Device\":\"in_analog1\",\"OutputGain\":-2,"
        L"\"DtmfConfig\":{\"ChannelsMode\":\"Mono\",\"MaxSignal\":70,\"SsnRatio\":300},"
        L"\"DtmfSwitchPatterns\":[{\"Active\":1,\"Dtmf\":\"12*#\",\"SwitchType\":\"Retransmission\"},"
        L"{\"Dtmf\":\"\\u0141A\",\"SwitchType\":\"broadcasting\"},{\"Active\":null,\"SwitchType\":\"Broadcasting\"}],"
        L"\"SilenceThresholds\":{\"SignalActivationTime\":100},"
        L"\"ConnectInfo\":{\"Streams\":[{\"ServerType\":\"Icecast\",\"Password\":\"pw\"}]}}";
    InternetRetransmissionChannel channel;
    // Neither the default 0 nor the -2 in the JSON, so the later check proves that the read wrote
    // the member.
    channel.OutputGain = 1.0;
    EXPECT_TRUE(channel.SetFromJson(Parse(json)));
    EXPECT_EQ(channel.Id, L"");  // read without one
    EXPECT_EQ(channel.Type, AudioDeviceType::InternetChannel);
    EXPECT_EQ(channel.OutputGain, -2.0);
    EXPECT_EQ(channel.Number, 0);
    // Reading defaults of the detector, not those of a new channel.
    const DtmfConfig& dtmf = channel.DtmfConfig;
    EXPECT_EQ(dtmf.ChannelsMode, dsp::DtmfChannelsMode::StereoInv);
    // Absent from the JSON, as are MinBreak, MaxBreak and Threshold. They read as 30, 30, 50 and
    // -12, where a new channel has 80, 40, 40 and -35.
    EXPECT_EQ(dtmf.MinSignal, 30);
    EXPECT_EQ(dtmf.MaxSignal, 70);
    EXPECT_EQ(dtmf.MinBreak, 30);
    EXPECT_EQ(dtmf.MaxBreak, 50);
    EXPECT_EQ(dtmf.Threshold, -12);
    // The member has 8 bits and the read narrows instead of clamping or refusing: 300 - 256 = 44.
    EXPECT_EQ(dtmf.SsnRatio, static_cast<uint8_t>(300));
    ASSERT_EQ(channel.DtmfSwitchPatterns.size(), 3u);
    EXPECT_EQ(channel.DtmfSwitchPatterns[0].Dtmf, L"12*#");
    EXPECT_TRUE(channel.DtmfSwitchPatterns[0].Active);
    EXPECT_EQ(channel.DtmfSwitchPatterns[1].Dtmf, L"AA");  // U+0141 kept in 8 bits
    // Names match by exact case: "broadcasting" falls back to Undefined, while "Broadcasting" in
    // the next pattern is recognised. The pattern itself stays in the list.
    EXPECT_EQ(channel.DtmfSwitchPatterns[1].SwitchType, RemoteCommandSwitchType::Undefined);
    EXPECT_FALSE(channel.DtmfSwitchPatterns[2].Active);
    EXPECT_EQ(channel.DtmfSwitchPatterns[2].SwitchType, RemoteCommandSwitchType::Broadcasting);
    EXPECT_EQ(channel.SilenceThresholds.SignalActivationTime, 100u);
    // Unlike in DtmfConfig, a threshold missing from a partial object has the same value as in a
    // new channel.
    EXPECT_EQ(channel.SilenceThresholds.SignalDeactivationTime, 5000u);
    ASSERT_NE(channel.ConnectInfo, nullptr);
    ASSERT_EQ(channel.ConnectInfo->Streams.size(), 1u);
    EXPECT_EQ(channel.ConnectInfo->Streams[0]->Password, "pw");
    karbis_record_test::ExpectStableRoundTrip(channel);

    const dsp::DtmfConfig forDetector = dtmf.ToDspConfig();
    EXPECT_EQ(forDetector.ChannelsMode, dtmf.ChannelsMode);
    EXPECT_EQ(forDetector.MaxSignal, 70);
    EXPECT_EQ(forDetector.Threshold, -12);
    EXPECT_EQ(forDetector.SsnRatio, dtmf.SsnRatio);
}

TEST(CanApplyParamsImmediately, RetransmissionChannels) {
    RetransmissionChannels stored;
    auto card = std::make_shared<RetransmissionChannel>();
    card->Type = AudioDeviceType::SoundCardChannel;
    card->DtmfSwitchPatterns.push_back({true, L"123", RemoteCommandSwitchType::Retransmission});
    auto stream = std::make_shared<InternetRetransmissionChannel>();
    stream->Type = AudioDeviceType::InternetChannel;
    stream->Number = 2;
    stream->ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
    stored.Channels = {card, stream};

    using Change = void (*)(RetransmissionChannel& card, InternetRetransmissionChannel& stream,
                            RetransmissionChannels& list);
    struct Case {
        const char* what;
        Change change;
        bool immediate;
    };
    // Of the members changed here, only the gain and the silence thresholds may differ and still
    // give true. A changed name, pattern, DTMF setting, buffer size, connect info or number of
    // channels gives false.
    const Case cases[] = {
        {"nothing", [](RetransmissionChannel&, InternetRetransmissionChannel&, RetransmissionChannels&) {}, true},
        {"gain", [](RetransmissionChannel& c, InternetRetransmissionChannel&, RetransmissionChannels&) { c.OutputGain = 4; },
         true},
        {"silence thresholds",
         [](RetransmissionChannel& c, InternetRetransmissionChannel&, RetransmissionChannels&) {
             c.SilenceThresholds.SignalActivationLevel = -30;
         },
         true},
        {"connect info copy",
         [](RetransmissionChannel&, InternetRetransmissionChannel& s, RetransmissionChannels&) {
             // A new object with the same content, so connect info has to be compared by value.
             // Comparing the pointers would turn this case false.
             s.ConnectInfo = std::make_shared<media::InetAudioConnectInfo>(*s.ConnectInfo);
         },
         true},
        {"name", [](RetransmissionChannel& c, InternetRetransmissionChannel&, RetransmissionChannels&) { c.UserName = L"x"; },
         false},
        {"pattern dtmf",
         [](RetransmissionChannel& c, InternetRetransmissionChannel&, RetransmissionChannels&) {
             c.DtmfSwitchPatterns[0].Dtmf = L"124";
         },
         false},
        {"dtmf config",
         [](RetransmissionChannel& c, InternetRetransmissionChannel&, RetransmissionChannels&) { c.DtmfConfig.Gain = 1; },
         false},
        {"buffer",
         [](RetransmissionChannel& c, InternetRetransmissionChannel&, RetransmissionChannels&) {
             c.AudioBufferSizeSmpl = 1;
         },
         false},
        {"connect info password",
         [](RetransmissionChannel&, InternetRetransmissionChannel& s, RetransmissionChannels&) {
             // A fresh object replaces the pointer, because editing through it could also change
             // the stored stream if the copy shares its info.
             s.ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
             s.ConnectInfo->Streams.push_back(std::make_shared<media::IcecastStreamConnectInfo>());
             s.ConnectInfo->Streams[0]->Password = "new";
         },
         false},
        {"connect info gone",
         [](RetransmissionChannel&, InternetRetransmissionChannel& s, RetransmissionChannels&) { s.ConnectInfo.reset(); },
         false},
        {"channel count",
         [](RetransmissionChannel&, InternetRetransmissionChannel&, RetransmissionChannels& l) { l.Channels.pop_back(); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works on its own copies, so a change neither reaches the stored channels nor
        // carries over into the next case.
        auto cardCopy = std::make_shared<RetransmissionChannel>(*card);
        auto streamCopy = std::make_shared<InternetRetransmissionChannel>(*stream);
        RetransmissionChannels newer;
        newer.Channels = {cardCopy, streamCopy};
        // Runs after the list is filled. The list points to the same two copies, so edits to them
        // show through it, and the channel count case needs an entry to remove.
        c.change(*cardCopy, *streamCopy, newer);
        EXPECT_EQ(stored.CanApplyParamsImmediately(newer), c.immediate);
    }
}

TEST(RemoteCommandRecord, TextFormsAndReading) {
    RemoteCommand command;
    command.Type = RemoteCmdType::ToRetransmission;
    command.Chan = 3;
    command.Cmd = L"12#";
    command.SwitchType = RemoteCommandSwitchType::Retransmission;
    EXPECT_EQ(command.ToString(), L" RemoteCommand: SwitchType=Retransmission RemoteCmd: Type=ToRetransmission Chan=3 Cmd=12#");
    RemoteCmd outside;
    // A value without a name prints as empty text after Type=, not as Undefined.
    outside.Type = static_cast<RemoteCmdType>(7);
    EXPECT_EQ(outside.ToString(), L" RemoteCmd: Type= Chan=0 Cmd=");

    RemoteCmd read;
    EXPECT_TRUE(read.SetFromJson(Parse(L"{\"Type\":\"Dtmf\",\"Chan\":2,\"Cmd\":\"5\"}")));
    EXPECT_EQ(read.ToString(), L" RemoteCmd: Type=Dtmf Chan=2 Cmd=5");
    karbis_record_test::ExpectStableRoundTrip(read);
    // Reads into the object just filled, so the earlier 2 and "5" must not survive. The lower-case
    // type becomes Undefined, -1 becomes 0 and the missing Cmd is emptied, yet the read succeeds.
    EXPECT_TRUE(read.SetFromJson(Parse(L"{\"Type\":\"dtmf\",\"Chan\":-1}")));
    EXPECT_EQ(read.ToString(), L" RemoteCmd: Type=Undefined Chan=0 Cmd=");
}

TEST(DtmfRecognitionStatisticsRecord, KeepsTheNewestItemsWithLocalTimes) {
    DtmfRecognitionStatistics stats;
    // Channel numbers run from 0 to kMaxItems + 4, five more than fit. Adding drops the oldest, 0
    // to 4, so the front item is number 5.
    for (uint32_t i = 0; i < DtmfRecognitionStatistics::kMaxItems + 5; ++i)
        stats.AddItem(i, L"1#");
    ASSERT_EQ(stats.Items.size(), DtmfRecognitionStatistics::kMaxItems);
    EXPECT_EQ(stats.Items.front().ChannelNumber, 5u);
    // AddItem is given no time and sets one itself, so only the shape of the text can be checked.
    EXPECT_TRUE(std::regex_match(stats.Items.back().RecognitionTime,
                                 std::wregex(LR"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    karbis_record_test::ExpectStableRoundTrip(stats);

    // The copy starts with a full list, which shows that a read without ChannelsStatistics fails
    // and still clears the items. The channel list differs: it accepts an empty object.
    DtmfRecognitionStatistics read = stats;
    EXPECT_FALSE(read.SetFromJson(Parse(L"{}")));
    EXPECT_TRUE(read.Items.empty());
    EXPECT_TRUE(read.SetFromJson(Parse(L"{\"ChannelsStatistics\":[{\"RecognitionValue\":\"9\"}]}")));
    ASSERT_EQ(read.Items.size(), 1u);
    EXPECT_EQ(Text(read.Items[0]), L"{\"ChannelNumber\":0,\"RecognitionTime\":\"\",\"RecognitionValue\":\"9\"}");
    read.Clear();
    EXPECT_EQ(Text(read), L"{\"ChannelsStatistics\":[]}");
}

}  // namespace retransmission_channels_test
