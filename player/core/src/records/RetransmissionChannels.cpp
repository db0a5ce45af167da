/*
 * Reads, writes and compares the player's input channels, and does the same storage work for
 * remote commands and the history of recognised DTMF texts. On reading a list,
 * RetransmissionChannels picks a class for an entry from its "Type", lets that channel read itself
 * with its detector settings and patterns, and then checks or assigns its number. Comparison
 * follows the same path down, from list to channel to connection data, and stops at the first
 * difference. The history is separate: AddItem stamps and appends a text, and the JSON reader
 * holds the list to the same limit.
 */
#include "records/RetransmissionChannels.h"

#include <ctime>
#include <set>
#include <sstream>

#include "json/json_exception.h"
#include "json/json_value.h"
#include "playdevs/inet-audio-connect-info.h"
#include "random/Random.h"
#include "records/PlayerRecordJson.h"

namespace VexoPlayer {

using namespace record_json;

namespace {

// localtime_r fills the caller's own struct rather than a static buffer shared between threads.
// The usual text is 19 characters, well within the 32 of the buffer, and the returned length is
// used to build the string.
std::wstring LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    wchar_t text[32];
    const size_t length = std::wcsftime(text, sizeof text / sizeof text[0], L"%Y-%m-%d %H:%M:%S", &local);
    return std::wstring(text, length);
}

}  // namespace

// ---- DTMF settings

void DtmfConfig::GetToJson(JSON::Value& json) const {
    WriteEnum(json, L"ChannelsMode", DTMF_CHANNELS_MODE_CONV, ChannelsMode);
    json[L"MinSignal"] = static_cast<unsigned short>(MinSignal);
    json[L"MaxSignal"] = static_cast<unsigned short>(MaxSignal);
    json[L"MinBreak"] = static_cast<unsigned short>(MinBreak);
    json[L"MaxBreak"] = static_cast<unsigned short>(MaxBreak);
    // Threshold may be negative, -35 by default, so it goes out as a signed type while its
    // neighbours are unsigned.
    json[L"Threshold"] = static_cast<short>(Threshold);
    // SsnRatio is an 8-bit field, widened here so that it is handled as a number and not as a
    // character type; SetFromJson reads it through 16 bits as well.
    json[L"SsnRatio"] = static_cast<unsigned short>(SsnRatio);
    json[L"Gain"] = static_cast<double>(Gain);
    json[L"VerboseMode"] = VerboseMode;
}

// The fallbacks here differ from the member initialisers. An empty "DtmfConfig" object turns
// MinSignal from 80 to 30 and Threshold from -35 to -12, whereas a channel with no "DtmfConfig"
// member never gets here and keeps 80 and -35.
bool DtmfConfig::SetFromJson(const JSON::Value& json) {
    ChannelsMode = ReadEnum(json, L"ChannelsMode", DTMF_CHANNELS_MODE_CONV, dsp::DtmfChannelsMode::Stereo);
    Read<uint16_t>(json, L"MinSignal", MinSignal, 30);
    Read<uint16_t>(json, L"MaxSignal", MaxSignal, 50);
    Read<uint16_t>(json, L"MinBreak", MinBreak, 30);
    Read<uint16_t>(json, L"MaxBreak", MaxBreak, 50);
    Read<int16_t>(json, L"Threshold", Threshold, -12);
    // Read as 16 bits and then cut to the low 8, so 255 stays as it is and 300 becomes 44.
    SsnRatio = static_cast<uint8_t>(json.TryGet<uint16_t>(L"SsnRatio", 40));
    Read(json, L"Gain", Gain, 0.0f);
    Read(json, L"VerboseMode", VerboseMode, false);
    return true;
}

// A field added to the struct has to be added here too, or a change to it will look like no change
// to RetransmissionChannel::CanApplyParamsImmediately. The JSON methods and ToDspConfig also list
// the fields by hand.
bool DtmfConfig::operator==(const DtmfConfig& other) const {
    return ChannelsMode == other.ChannelsMode && MinSignal == other.MinSignal && MaxSignal == other.MaxSignal &&
           MinBreak == other.MinBreak && MaxBreak == other.MaxBreak && Threshold == other.Threshold &&
           SsnRatio == other.SsnRatio && Gain == other.Gain && VerboseMode == other.VerboseMode;
}

dsp::DtmfConfig DtmfConfig::ToDspConfig() const {
    dsp::DtmfConfig config;
    config.ChannelsMode = ChannelsMode;
    config.MinSignal = MinSignal;
    config.MaxSignal = MaxSignal;
    config.MinBreak = MinBreak;
    config.MaxBreak = MaxBreak;
    config.Threshold = Threshold;
    config.SsnRatio = SsnRatio;
    config.Gain = Gain;
    config.VerboseMode = VerboseMode;
    return config;
}

// ---- switch patterns

void DtmfSwitchPattern::GetToJson(JSON::Value& json) const {
    json[L"Active"] = Active;
    json[L"Dtmf"] = Dtmf;
    WriteEnum(json, L"SwitchType", REMOTE_COMMAND_SWITCH_TYPE_CONV, SwitchType);
}

bool DtmfSwitchPattern::SetFromJson(const JSON::Value& json) {
    Read(json, L"Active", Active, false);
    SwitchType = ReadEnum(json, L"SwitchType", REMOTE_COMMAND_SWITCH_TYPE_CONV, RemoteCommandSwitchType::Undefined);
    // The loop below changes the stored text itself, so comparing and writing back use the folded
    // form. A character 0x0431, for example, becomes 0x31, the digit 1.
    Read(json, L"Dtmf", Dtmf, std::wstring());
    // The detector reports its symbols as 8-bit characters.
    for (wchar_t& c : Dtmf)
        c = static_cast<wchar_t>(static_cast<unsigned char>(c & 0xFF));
    return true;
}

// ---- channels

RetransmissionChannel::RetransmissionChannel() : Id(Random::UUIDdata::MakeNewUuid(nullptr)) {}

void RetransmissionChannel::GetToJson(JSON::Value& json) const {
    json[L"Id"] = Id;
    json[L"UserName"] = UserName;
    json[L"Number"] = static_cast<int>(Number);
    WriteEnum(json, L"Type", AUDIO_DEVICE_TYPE_CONV, Type);
    json[L"Device"] = Device;
    json[L"OutputGain"] = OutputGain;
    json[L"AudioBlockSizeSmpl"] = AudioBlockSizeSmpl;
    json[L"AudioBufferSizeSmpl"] = AudioBufferSizeSmpl;
    json[L"InetAudioBufferSizeMs"] = InetAudioBufferSizeMs;
    json[L"IsActive"] = IsActive;
    WriteObject(json, L"DtmfConfig", DtmfConfig);
    // WriteObjectArray takes pointers, so this list borrows the patterns from the member vector.
    // The pointers serve only for the call below.
    std::vector<const DtmfSwitchPattern*> patterns;
    for (const DtmfSwitchPattern& pattern : DtmfSwitchPatterns)
        patterns.push_back(&pattern);
    WriteObjectArray(json, L"DtmfSwitchPatterns", patterns);
    WriteObject(json, L"SilenceThresholds", SilenceThresholds);
}

bool RetransmissionChannel::SetFromJson(const JSON::Value& json) {
    // Two kinds of read are mixed here. Read is given a fallback, so a missing Id becomes empty
    // rather than keeping the one the constructor made; the ReadKeep calls below are given none
    // and work from the value the field already has.
    Read(json, L"Id", Id, std::wstring());
    Read(json, L"UserName", UserName, std::wstring());
    Read(json, L"Number", Number, 0);
    Type = ReadEnum(json, L"Type", AUDIO_DEVICE_TYPE_CONV, AudioDeviceType::Undefined);
    Read(json, L"Device", Device, std::wstring());
    ReadKeep(json, L"OutputGain", OutputGain);
    ReadKeep(json, L"AudioBlockSizeSmpl", AudioBlockSizeSmpl);
    ReadKeep(json, L"AudioBufferSizeSmpl", AudioBufferSizeSmpl);
    ReadKeep(json, L"InetAudioBufferSizeMs", InetAudioBufferSizeMs);
    // A channel without "IsActive" counts as active, and its number then takes part in the list's
    // duplicate check.
    Read(json, L"IsActive", IsActive, true);
    if (const JSON::Value* dtmf = Member(json, L"DtmfConfig"))
        DtmfConfig.SetFromJson(*dtmf);
    // A "DtmfSwitchPatterns" member that is not an array is passed over without an error.
    if (const JSON::Value* patterns = Member(json, L"DtmfSwitchPatterns");
        patterns != nullptr && patterns->Type() == JSON::ObjectType_Array) {
        for (size_t i = 0; i < patterns->ArraySize(); ++i) {
            DtmfSwitchPattern pattern;
            pattern.SetFromJson((*patterns)[static_cast<unsigned long>(i)]);
            DtmfSwitchPatterns.push_back(std::move(pattern));
        }
    }
    if (const JSON::Value* silence = Member(json, L"SilenceThresholds"))
        SilenceThresholds.SetFromJson(*silence);
    return true;
}

// UserName is compared here, unlike in the output-device records, so renaming a channel gives
// false. The patterns are compared as a vector: the same patterns in another order count as a
// change.
bool RetransmissionChannel::CanApplyParamsImmediately(const RetransmissionChannel& newer) const {
    return Id == newer.Id && UserName == newer.UserName && Number == newer.Number && Type == newer.Type &&
           Device == newer.Device && DtmfConfig == newer.DtmfConfig &&
           AudioBlockSizeSmpl == newer.AudioBlockSizeSmpl && AudioBufferSizeSmpl == newer.AudioBufferSizeSmpl &&
           InetAudioBufferSizeMs == newer.InetAudioBufferSizeMs && IsActive == newer.IsActive &&
           DtmfSwitchPatterns == newer.DtmfSwitchPatterns;
}

void InternetRetransmissionChannel::GetToJson(JSON::Value& json) const {
    RetransmissionChannel::GetToJson(json);
    if (ConnectInfo)
        WriteObject(json, L"ConnectInfo", *ConnectInfo);
}

bool InternetRetransmissionChannel::SetFromJson(const JSON::Value& json) {
    RetransmissionChannel::SetFromJson(json);
    // Without this member ConnectInfo is left as it was, which for a new channel means absent. The
    // output-device record differs: it makes an empty connection object in that case.
    if (const JSON::Value* info = Member(json, L"ConnectInfo")) {
        ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
        try {
            ConnectInfo->SetFromJson(*info);
        } catch (const JSON::Exception&) {
            // A mistyped member ends the connection's read; what was read before it stays.
        }
    }
    return true;
}

bool InternetRetransmissionChannel::CanApplyParamsImmediately(const RetransmissionChannel& newer) const {
    if (!RetransmissionChannel::CanApplyParamsImmediately(newer))
        return false;
    const auto* internet = dynamic_cast<const InternetRetransmissionChannel*>(&newer);
    // Null stands for two cases: the newer channel is of another class, or it is an internet
    // channel without connection data.
    const media::InetAudioConnectInfo* other = internet != nullptr ? internet->ConnectInfo.get() : nullptr;
    // Both absent counts as unchanged, one absent as changed. Past this point both can be
    // dereferenced, and they are compared by content, so lists read separately from the same JSON
    // can match.
    if (!ConnectInfo || !other)
        return !ConnectInfo && !other;
    return *ConnectInfo == *other;
}

// ---- the list

void RetransmissionChannels::GetToJson(JSON::Value& json) const {
    WriteObjectArray(json, L"Channels", Channels);
}

bool RetransmissionChannels::SetFromJson(const JSON::Value& json) {
    // Cleared before any check, so the old channels are gone even when the read fails. A missing
    // or mistyped "Channels" member gives an empty list and true.
    Channels.clear();
    const JSON::Value* list = Member(json, L"Channels");
    if (list == nullptr || list->Type() != JSON::ObjectType_Array)
        return true;
    // Tested before any channel is built: 64 entries are accepted, while 65 give false with an
    // empty list. Entries of kinds that are skipped later count towards the limit too.
    if (list->ArraySize() > kMaxChannels)
        return false;
    std::set<int32_t> activeNumbers;
    int32_t inactiveNumber = 0;
    for (size_t i = 0; i < list->ArraySize(); ++i) {
        const JSON::Value& entry = (*list)[static_cast<unsigned long>(i)];
        std::shared_ptr<RetransmissionChannel> channel;
        // The type is read ahead of the channel itself because it decides which class to create.
        // For other kinds, continue goes on to the next entry of the loop, so they add no channel
        // and use up no number.
        switch (ReadEnum(entry, L"Type", AUDIO_DEVICE_TYPE_CONV, AudioDeviceType::Undefined)) {
            case AudioDeviceType::SoundCardChannel:
                channel = std::make_shared<RetransmissionChannel>();
                break;
            case AudioDeviceType::InternetChannel:
                channel = std::make_shared<InternetRetransmissionChannel>();
                break;
            default:
                continue;
        }
        channel->SetFromJson(entry);
        // Must follow the channel's own SetFromJson, which fills IsActive and Number. For entries
        // active 1, inactive 1, inactive 7, active 1, the first three are stored as 1, -1 and -2,
        // and the fourth returns false with those three kept. A missing "Number" reads as 0, so
        // two active entries without one also clash.
        if (channel->IsActive) {
            if (!activeNumbers.insert(channel->Number).second)
                return false;
        } else {
            channel->Number = --inactiveNumber;
        }
        Channels.push_back(std::move(channel));
    }
    return true;
}

// Channels are paired by position, so the same channels in another order give false. A null entry
// on either side also counts as a change.
bool RetransmissionChannels::CanApplyParamsImmediately(const RetransmissionChannels& newer) const {
    if (Channels.size() != newer.Channels.size())
        return false;
    for (size_t i = 0; i < Channels.size(); ++i)
        if (!Channels[i] || !newer.Channels[i] || !Channels[i]->CanApplyParamsImmediately(*newer.Channels[i]))
            return false;
    return true;
}

// ---- remote commands

void RemoteCmd::GetToJson(JSON::Value& json) const {
    WriteEnum(json, L"Type", REMOTE_CMD_TYPE_CONV, Type);
    json[L"Chan"] = Chan;
    json[L"Cmd"] = Cmd;
}

// Accepts anything: missing members become Undefined, 0 and an empty text, so the caller has to
// check Type itself.
bool RemoteCmd::SetFromJson(const JSON::Value& json) {
    Type = ReadEnum(json, L"Type", REMOTE_CMD_TYPE_CONV, RemoteCmdType::Undefined);
    Read(json, L"Chan", Chan, 0u);
    Read(json, L"Cmd", Cmd, std::wstring());
    return true;
}

// The text starts with a space so that it can follow other output on the same line, as
// RemoteCommand::ToStream uses it.
void RemoteCmd::ToStream(std::wostream& out) const {
    out << L" RemoteCmd:" << L" Type=" << REMOTE_CMD_TYPE_CONV.ToName(Type) << L" Chan=" << Chan << L" Cmd=" << Cmd;
}

std::wstring RemoteCmd::ToString() const {
    std::wostringstream out;
    ToStream(out);
    return out.str();
}

// Puts the switch type in front of the base text, giving " RemoteCommand: SwitchType=...
// RemoteCmd: Type=... Chan=2 Cmd=...". The base call is qualified because this method hides the
// one of the same name, and an unqualified call would recurse without end.
void RemoteCommand::ToStream(std::wostream& out) const {
    out << L" RemoteCommand:" << L" SwitchType=" << REMOTE_COMMAND_SWITCH_TYPE_CONV.ToName(SwitchType);
    RemoteCmd::ToStream(out);
}

// Repeats the base body for a reason: ToStream is not virtual, so the inherited ToString would
// call RemoteCmd::ToStream and lose the switch type. For the same reason, a call through a
// RemoteCmd reference prints only the base part.
std::wstring RemoteCommand::ToString() const {
    std::wostringstream out;
    ToStream(out);
    return out.str();
}

// ---- recognition statistics

void DtmfRecognitionItem::GetToJson(JSON::Value& json) const {
    json[L"ChannelNumber"] = ChannelNumber;
    json[L"RecognitionTime"] = RecognitionTime;
    json[L"RecognitionValue"] = RecognitionValue;
}

bool DtmfRecognitionItem::SetFromJson(const JSON::Value& json) {
    Read(json, L"ChannelNumber", ChannelNumber, 0u);
    Read(json, L"RecognitionTime", RecognitionTime, std::wstring());
    Read(json, L"RecognitionValue", RecognitionValue, std::wstring());
    return true;
}

// The time is taken when the item is added, not passed in by the caller. Appending before trimming
// keeps the new item: with 10000 stored, the next one goes in at the back and the oldest leaves
// from the front.
void DtmfRecognitionStatistics::AddItem(uint32_t channelNumber, const std::wstring& dtmf) {
    Items.push_back({channelNumber, LocalTimeText(), dtmf});
    while (Items.size() > kMaxItems)
        Items.pop_front();
}

void DtmfRecognitionStatistics::GetToJson(JSON::Value& json) const {
    // Borrowed pointers into Items, good only while the deque is unchanged; they are used for the
    // one call below.
    std::vector<const DtmfRecognitionItem*> items;
    items.reserve(Items.size());
    for (const DtmfRecognitionItem& item : Items)
        items.push_back(&item);
    WriteObjectArray(json, L"ChannelsStatistics", items);
}

// Reports a missing array as false, where RetransmissionChannels::SetFromJson returns true for a
// missing list.
bool DtmfRecognitionStatistics::SetFromJson(const JSON::Value& json) {
    Items.clear();
    const JSON::Value* list = Member(json, L"ChannelsStatistics");
    if (list == nullptr || list->Type() != JSON::ObjectType_Array)
        return false;
    // Only the newest items are kept, as AddItem keeps them.
    const size_t count = list->ArraySize();
    // With 10003 stored items the loop starts at index 3 and reads 10000. The comparison guards
    // the subtraction, since both values are unsigned and 5 - 10000 would wrap to a huge index;
    // with 5 items it starts at 0.
    for (size_t i = count > kMaxItems ? count - kMaxItems : 0; i < count; ++i) {
        DtmfRecognitionItem item;
        item.SetFromJson((*list)[static_cast<unsigned long>(i)]);
        Items.push_back(std::move(item));
    }
    return true;
}

}  // namespace VexoPlayer
