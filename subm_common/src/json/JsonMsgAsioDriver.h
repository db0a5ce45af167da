#pragma once

// The control protocol of the Rovalink network audio devices: one message class per kind,
// carried by reliable JSON over UDP. The same classes serve both directions; the device
// connection gives GetAsioDriverJsonMsgFactory() to its transport.
//
//     auto req = std::make_shared<Network::JsonMsgSetInputs>();
//     req->inputs = {{true, rtpAddr}, {true, Network::SockAddr()}};  // channel 2 off
//     connection->Send(req, Network::SockAddr());

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/JsonMsgCommonDefs.h"
#include "time/UnpackedValue.h"

namespace Network {

// Requests and answers without members of their own.
#define KARBIS_ENVELOPE_ONLY_MSG(Class, kind)  \
    class Class : public JsonMsg {            \
    public:                                   \
        Class() : JsonMsg(kind) {}            \
    };

KARBIS_ENVELOPE_ONLY_MSG(JsonMsgDevFind, L"dev_find")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetDevInfo, L"get_dev_info")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetState, L"get_state")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetInputs, L"get_inputs")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetTime, L"get_time")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetFmFreq, L"get_fm_freq")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetFmQuality, L"get_fm_quality")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetRdsData, L"get_rds_data")
KARBIS_ENVELOPE_ONLY_MSG(JsonMsgGetBypass, L"get_bypass")
#undef KARBIS_ENVELOPE_ONLY_MSG

// What a device says about itself. All ten members are written and all are required.
class JsonMsgDevInfo : public JsonMsg {
public:
    JsonMsgDevInfo() : JsonMsg(L"dev_info") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::wstring unitId;            // "unit_id"
    std::wstring unitType;          // "unit_type": "QM310", "QM320" or "QM3"
    uint32_t hardware = 1;          // "hardware"
    uint32_t firmware = 1;          // "firmware"
    uint32_t software = 1;          // "software"
    uint32_t audioProtocol = 1;     // "audio_protocol"
    uint32_t controlProtocol = 1;   // "control_protocol"
    uint32_t rtpPort = 0;           // "rtp_port"
    uint32_t numInputs = 0;         // "inputs"
    uint32_t numOutputs = 0;        // "outputs"
};

// The state of one audio input; 0 means "not given" in each field.
struct InputState {
    int32_t select = 0;   // 1 "aes", 2 "analog"
    int32_t gain = 0;     // 1 "-10dBu", 2 "+4dBu"
    uint32_t freq = 0;    // Hz
};

bool operator==(const InputState& a, const InputState& b);

// The fields of "state" (the device's report) and "set_state" (the command).
struct StateFields {
    uint32_t deviceFreq = 0;          // "device_freq", written when not 0
    std::vector<InputState> inputs;   // "inputs", written when not empty

    void Write(JSON::Value& out) const;
    ErrInfo Read(const JSON::Value& in);
};

// A message whose members are one field list, written and read by it; a report and its command
// share the list.
template <class Fields>
class JsonMsgOf : public JsonMsg, public Fields {
public:
    explicit JsonMsgOf(const wchar_t* kind) : JsonMsg(kind) {}
    ErrInfo Serialize(JSON::Value& out) const override {
        ErrInfo ei = JsonMsg::Serialize(out);
        if (ei.IsOk())
            Fields::Write(out);
        return ei;
    }
    ErrInfo Deserialize(const JSON::Value& in) override {
        ErrInfo ei = JsonMsg::Deserialize(in);
        if (!ei.IsOk())
            return ei;
        return Fields::Read(in);
    }
};

class JsonMsgState : public JsonMsgOf<StateFields> {
public:
    JsonMsgState() : JsonMsgOf(L"state") {}
};

class JsonMsgSetState : public JsonMsgOf<StateFields> {
public:
    JsonMsgSetState() : JsonMsgOf(L"set_state") {}
};

// Where the device sends the RTP stream of each input channel (unset: nowhere).
class JsonMsgInputs : public JsonMsg {
public:
    JsonMsgInputs() : JsonMsg(L"inputs") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    // Reads only numeric addresses: it runs on a network thread, which must not wait for DNS.
    // An entry naming a host stays unset here and its text goes to hostTexts.
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<SockAddr> inputs;
    // Per input: the "host:port" text of an entry that names a host, to be resolved by its
    // reader off the network thread; empty for the others. As long as inputs when read.
    std::vector<std::wstring> hostTexts;
};

// Sets the stream destinations: first = change this channel, second = the destination
// (unset: switch the stream off).
class JsonMsgSetInputs : public JsonMsg {
public:
    JsonMsgSetInputs() : JsonMsg(L"set_inputs") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    // Reads numeric addresses only (a host name reads as unset): see JsonMsgInputs.
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<std::pair<bool, SockAddr>> inputs;
};

// The service's answer to "get_time": local time and UTC as YYYY/MM/DD HH:MM:SS.mmm.
class JsonMsgCurTime : public JsonMsg {
public:
    JsonMsgCurTime();
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
    void SetFromCurrentTime();

    DateTime::UnpackedValue localTime;  // "td"
    DateTime::UnpackedValue utcTime;    // "utc"
};

// Tuner frequencies, one per tuner ("fm_freq" report, "set_fm_freq" command).
struct FmFreqFields {
    std::vector<int32_t> freqs;  // "freq", always written

    void Write(JSON::Value& out) const;
    ErrInfo Read(const JSON::Value& in);
};

class JsonMsgFmFreq : public JsonMsgOf<FmFreqFields> {
public:
    JsonMsgFmFreq() : JsonMsgOf(L"fm_freq") {}
};

class JsonMsgSetFmFreq : public JsonMsgOf<FmFreqFields> {
public:
    JsonMsgSetFmFreq() : JsonMsgOf(L"set_fm_freq") {}
};

// Reception quality, five lists indexed by tuner.
struct FmQualityFields {
    std::vector<int32_t> rssi, snr, multipath, pilot, valid;

    void Write(JSON::Value& out) const;
    ErrInfo Read(const JSON::Value& in);
};

class JsonMsgFmQuality : public JsonMsgOf<FmQualityFields> {
public:
    JsonMsgFmQuality() : JsonMsgOf(L"fm_quality") {}
};

// RDS texts, three lists indexed by tuner.
struct RdsDataFields {
    std::vector<std::wstring> psrv, text, time;

    void Write(JSON::Value& out) const;
    ErrInfo Read(const JSON::Value& in);
};

class JsonMsgRdsData : public JsonMsgOf<RdsDataFields> {
public:
    JsonMsgRdsData() : JsonMsgOf(L"rds_data") {}
};

// The bypass switch ("bypass" report, "set_bypass" command): "on" / "off".
struct BypassFields {
    bool bypass = false;

    void Write(JSON::Value& out) const;
    ErrInfo Read(const JSON::Value& in);
};

class JsonMsgBypass : public JsonMsgOf<BypassFields> {
public:
    JsonMsgBypass() : JsonMsgOf(L"bypass") {}
};

class JsonMsgSetBypass : public JsonMsgOf<BypassFields> {
public:
    JsonMsgSetBypass() : JsonMsgOf(L"set_bypass") {}
};

// The state of one input to and from its JSON object (absent members for "not given").
void InputStateFromStrucToJson(const InputState& in, JSON::Value& out);
ErrInfo InputStateFromJsonToStruc(const JSON::Value& in, InputState& out);

class AsioDriverJsonMsgFactory : public IJsonMsgFactory {
public:
    // A new object of the kind's class (exact, case-sensitive), or null.
    JsonMsg* CreateJsonMsg(const std::wstring& kind) override;
};

// The process-wide factory instance.
AsioDriverJsonMsgFactory* GetAsioDriverJsonMsgFactory();

}  // namespace Network
