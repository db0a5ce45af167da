/*
 * Translates device control messages between C++ structs and JSON values, and creates a new
 * message object from its kind text. Messages with their own Serialize and Deserialize call the
 * JsonMsg base first, stop on its error, and then handle their own keys; the field structs do the
 * same work in pairs of Write and Read. Shared helpers check type and range before a number is
 * stored, and tables of keys and member pointers serve the structs with many similar fields.
 * Strictness differs by kind: dev_info needs all its keys, state keeps fields that are absent, and
 * the tuner lists become empty.
 */
#include "json/JsonMsgAsioDriver.h"

#include <cstdint>
#include <utility>

#include "json/json_value.h"

namespace Network {

namespace asio_msg_detail {

constexpr const char* kSourceFile = __FILE__;

// The place of the error is given by the method text; the line is 0 because a line inside this
// helper would not point to the caller.
ErrInfo Failure(const char* method, const std::wstring& text) {
    ErrInfo ei(method, kSourceFile, 0);
    ei.StrError(text);
    return ei;
}

// An integer in 0..4294967295.
bool AsU32(const JSON::Value& v, uint32_t& out) {
    if (v.Type() != JSON::ObjectType_Integer)
        return false;
    const long n = static_cast<long>(v);
    // The range is checked on the wider type before the cast, so 4294967296 is refused instead of
    // becoming 0, and out keeps its old value on any failure. This needs a 64-bit long, which can
    // hold UINT32_MAX.
    if (n < 0 || n > long(UINT32_MAX))
        return false;
    out = uint32_t(n);
    return true;
}

bool AsI32(const JSON::Value& v, int32_t& out) {
    if (v.Type() != JSON::ObjectType_Integer)
        return false;
    const long n = static_cast<long>(v);
    // The signed counterpart of AsU32: 2147483647 is accepted and 2147483648 refused, again
    // without touching out.
    if (n < long(INT32_MIN) || n > long(INT32_MAX))
        return false;
    out = int32_t(n);
    return true;
}

// Null for any other code tells the writer to leave the key out. The reader compares against these
// same texts, so a changed text changes both directions.
const wchar_t* SelectText(int32_t code) {
    return code == 1 ? L"aes" : code == 2 ? L"analog" : nullptr;
}

const wchar_t* GainText(int32_t code) {
    return code == 1 ? L"-10dBu" : code == 2 ? L"+4dBu" : nullptr;
}

// Lists of the tuner kinds: cleared, then read up to the first element of another type.
void ReadList(const JSON::Value& in, const wchar_t* key, std::vector<int32_t>& out) {
    // Cleared before the key is looked up, so a missing key or a value that is no array gives an
    // empty list and not the old one.
    out.clear();
    const JSON::Value* list = in.Find(key);
    if (list == nullptr || list->Type() != JSON::ObjectType_Array)
        return;
    const size_t n = list->ArraySize();
    for (size_t i = 0; i < n; ++i) {
        int32_t v = 0;
        // An integer outside the signed 32-bit range ends the list just as a wrong type does: [5,
        // 3000000000, 7] gives only 5.
        if (!AsI32((*list)[static_cast<unsigned long>(i)], v))
            return;
        out.push_back(v);
    }
}

void ReadList(const JSON::Value& in, const wchar_t* key, std::vector<std::wstring>& out) {
    out.clear();
    const JSON::Value* list = in.Find(key);
    if (list == nullptr || list->Type() != JSON::ObjectType_Array)
        return;
    const size_t n = list->ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& e = (*list)[static_cast<unsigned long>(i)];
        // Stopping, not skipping, keeps the index of each text that was read: ["a", 1, "b"] gives
        // only "a", and "b" does not move to index 1.
        if (e.Type() != JSON::ObjectType_String)
            return;
        out.push_back(static_cast<const std::wstring&>(e));
    }
}

template <class T>
void WriteList(JSON::Value& out, const wchar_t* key, const std::vector<T>& list) {
    // The key is written even for an empty list, as an empty array, which ReadList turns back into
    // an empty list.
    JSON::Value& arr = out[key];
    arr.SetTypeArray();
    arr.SetArraySize(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        arr[static_cast<unsigned long>(i)] = list[i];
}

// "td"/"utc": exactly 23 characters; a text that does not parse keeps the old value.
bool ReadTime(const JSON::Value& in, const wchar_t* key, DateTime::UnpackedValue& out) {
    const JSON::Value* v = in.Find(key);
    if (v == nullptr || v->Type() != JSON::ObjectType_String)
        return false;
    const std::wstring& text = static_cast<const std::wstring&>(*v);
    if (text.size() != 23)
        return false;
    // Parsing works on a copy, so a text that fails halfway cannot leave out partly changed.
    DateTime::UnpackedValue parsed = out;
    if (parsed.SetDateTimeFromString(text.c_str(), L'/', L':'))
        out = parsed;
    // True says that the key held a string of the right length, not that the text was parsed.
    return true;
}

std::wstring FormatTime(const DateTime::UnpackedValue& t) {
    // The formatted text and its terminator have to fit into these 32 characters.
    wchar_t buf[32];
    t.FormatDateTime<wchar_t>(buf, L'/', L':', L' ');  // returns the end of the text
    return buf;
}

}  // namespace asio_msg_detail


bool operator==(const InputState& a, const InputState& b) {
    return a.select == b.select && a.gain == b.gain && a.freq == b.freq;
}

// Unknown codes and a frequency of 0 are left out instead of being written as such. Select 2, gain
// 0 and freq 48000 give "select": "analog" and "freq": 48000, with no "gain".
void InputStateFromStrucToJson(const InputState& in, JSON::Value& out) {
    if (const wchar_t* t = asio_msg_detail::SelectText(in.select))
        out[L"select"] = t;
    if (const wchar_t* t = asio_msg_detail::GainText(in.gain))
        out[L"gain"] = t;
    if (in.freq != 0)
        out[L"freq"] = in.freq;
}

ErrInfo InputStateFromJsonToStruc(const JSON::Value& in, InputState& out) {
    // Each text is compared with those of codes 1 and 2, so "analog" fails on the first pass and
    // sets select to 2 on the second. A missing or unknown text leaves the field as it was. Codes
    // in this list must have both a select and a gain text, since a string must not be compared
    // with a null pointer.
    for (int32_t code : {1, 2}) {
        if (const JSON::Value* v = in.Find(L"select"); v != nullptr && v->Type() == JSON::ObjectType_String &&
                                                       static_cast<const std::wstring&>(*v) == asio_msg_detail::SelectText(code))
            out.select = code;
        if (const JSON::Value* v = in.Find(L"gain"); v != nullptr && v->Type() == JSON::ObjectType_String &&
                                                     static_cast<const std::wstring&>(*v) == asio_msg_detail::GainText(code))
            out.gain = code;
    }
    if (const JSON::Value* f = in.Find(L"freq"); f != nullptr && f->Type() == JSON::ObjectType_Integer) {
        // Only an integer out of range is an error; a "freq" of another type is ignored. Select
        // and gain may already have been changed when this fails.
        if (!asio_msg_detail::AsU32(*f, out.freq))
            return asio_msg_detail::Failure("InputStateFromJsonToStruc", L"input \"freq\" out of range");
    }
    return ErrInfo();
}

// ---- dev_info

namespace asio_msg_detail {

// Both directions loop over these tables, so a new row adds its key to the written message and
// also makes it mandatory when reading.
constexpr std::pair<const wchar_t*, std::wstring JsonMsgDevInfo::*> kDevInfoTexts[] = {
    {L"unit_id", &JsonMsgDevInfo::unitId}, {L"unit_type", &JsonMsgDevInfo::unitType}};
constexpr std::pair<const wchar_t*, uint32_t JsonMsgDevInfo::*> kDevInfoNumbers[] = {
    {L"hardware", &JsonMsgDevInfo::hardware},
    {L"firmware", &JsonMsgDevInfo::firmware},
    {L"software", &JsonMsgDevInfo::software},
    {L"audio_protocol", &JsonMsgDevInfo::audioProtocol},
    {L"control_protocol", &JsonMsgDevInfo::controlProtocol},
    {L"rtp_port", &JsonMsgDevInfo::rtpPort},
    {L"inputs", &JsonMsgDevInfo::numInputs},
    {L"outputs", &JsonMsgDevInfo::numOutputs}};

}  // namespace asio_msg_detail

ErrInfo JsonMsgDevInfo::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk())
        return ei;
    for (const auto& [key, member] : asio_msg_detail::kDevInfoTexts)
        out[key] = this->*member;
    for (const auto& [key, member] : asio_msg_detail::kDevInfoNumbers)
        out[key] = this->*member;
    return ei;
}

ErrInfo JsonMsgDevInfo::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Reading stops at the first missing or wrong key. Fields of earlier rows have their new
    // values by then, so after an error the message is only partly filled.
    for (const auto& [key, member] : asio_msg_detail::kDevInfoTexts) {
        const JSON::Value* v = in.Find(key);
        if (v == nullptr || v->Type() != JSON::ObjectType_String)
            return asio_msg_detail::Failure("JsonMsgDevInfo::Deserialize", std::wstring(L"\"") + key + L"\" missing or not a string");
        this->*member = static_cast<const std::wstring&>(*v);
    }
    for (const auto& [key, member] : asio_msg_detail::kDevInfoNumbers) {
        const JSON::Value* v = in.Find(key);
        // AsU32 stores straight into the member, and only when the number fits. A negative number
        // is refused with the same text as a missing key.
        if (v == nullptr || !asio_msg_detail::AsU32(*v, this->*member))
            return asio_msg_detail::Failure("JsonMsgDevInfo::Deserialize",
                           std::wstring(L"\"") + key + L"\" missing or not an unsigned 32-bit integer");
    }
    return ei;
}

// ---- state, set_state

void StateFields::Write(JSON::Value& out) const {
    // Zero stands for a frequency that is not sent, and Read leaves deviceFreq alone when the key
    // is absent.
    if (deviceFreq != 0)
        out[L"device_freq"] = deviceFreq;
    if (inputs.empty())
        return;
    JSON::Value& arr = out[L"inputs"];
    arr.SetTypeArray();
    arr.SetArraySize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        JSON::Value& element = arr[static_cast<unsigned long>(i)];
        // Made an object before it is filled, so an input with nothing to write still appears as
        // {} and the inputs after it keep their index.
        element.SetTypeObject();
        InputStateFromStrucToJson(inputs[i], element);
    }
}

ErrInfo StateFields::Read(const JSON::Value& in) {
    // A value of another type is passed over like a missing key; just an integer outside the
    // unsigned 32-bit range fails the read.
    if (const JSON::Value* f = in.Find(L"device_freq"); f != nullptr && f->Type() == JSON::ObjectType_Integer) {
        if (!asio_msg_detail::AsU32(*f, deviceFreq))
            return asio_msg_detail::Failure("JsonMsgState::Deserialize", L"\"device_freq\" out of range");
    }
    const JSON::Value* list = in.Find(L"inputs");
    // Without an "inputs" array the present inputs stay as they are, while an empty array clears
    // them.
    if (list == nullptr || list->Type() != JSON::ObjectType_Array)
        return ErrInfo();
    const size_t n = list->ArraySize();
    // The old inputs are replaced by defaults, one for each array element, so keys absent from an
    // element give default values and not those of an earlier read.
    inputs.assign(n, InputState());
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& e = (*list)[static_cast<unsigned long>(i)];
        // An element that is no object keeps its default state and its place, so the index still
        // names the same input.
        if (e.Type() != JSON::ObjectType_Object)
            continue;
        ErrInfo ei = InputStateFromJsonToStruc(e, inputs[i]);
        if (!ei.IsOk())
            return ei;
    }
    return ErrInfo();
}

// ---- inputs, set_inputs

ErrInfo JsonMsgInputs::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk() || inputs.empty())
        return ei;
    std::vector<std::wstring> texts;
    for (const SockAddr& a : inputs)
        texts.push_back(a.IsSet() ? a.ToString() : std::wstring());
    // Unset addresses were added as empty texts, so the array has one element per input and
    // positions are kept.
    asio_msg_detail::WriteList(out, L"inputs", texts);
    return ei;
}

ErrInfo JsonMsgInputs::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* list = in.Find(L"inputs");
    if (list == nullptr)
        return ei;
    // A missing key is accepted as a message without inputs, but a value of another type is an
    // error.
    if (list->Type() != JSON::ObjectType_Array)
        return asio_msg_detail::Failure("JsonMsgInputs::Deserialize", L"\"inputs\" is not an array");
    const size_t n = list->ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& e = (*list)[static_cast<unsigned long>(i)];
        SockAddr addr;
        std::wstring hostText;
        if (e.Type() == JSON::ObjectType_String) {
            const std::wstring& text = static_cast<const std::wstring&>(e);
            // Text that is neither a numeric address, empty nor "off" is kept as host text beside
            // an unset address. ["off", "studio"] gives two unset addresses with the host texts ""
            // and "studio".
            if (!addr.SetNumeric(text) && !text.empty() && text != L"off")
                hostText = text;
        }
        // Both lists grow together for each element, even one that is no string, so an index means
        // the same input in both.
        inputs.push_back(addr);
        hostTexts.push_back(std::move(hostText));
    }
    return ei;
}

ErrInfo JsonMsgSetInputs::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk() || inputs.empty())
        return ei;
    std::vector<std::wstring> texts;
    // Three cases share one text: empty for no change, "off" for a change to no address, otherwise
    // the new address. The pairs {false, unset} and {true, unset} are written as ["", "off"].
    for (const auto& [change, addr] : inputs)
        texts.push_back(!change ? std::wstring() : addr.IsSet() ? addr.ToString() : std::wstring(L"off"));
    asio_msg_detail::WriteList(out, L"inputs", texts);
    return ei;
}

ErrInfo JsonMsgSetInputs::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* list = in.Find(L"inputs");
    if (list == nullptr)
        return ei;
    if (list->Type() != JSON::ObjectType_Array)
        return asio_msg_detail::Failure("JsonMsgSetInputs::Deserialize", L"\"inputs\" is not an array");
    const size_t n = list->ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& e = (*list)[static_cast<unsigned long>(i)];
        // Starts as "no change", which is what an empty text or an element that is no string
        // leaves behind; the entry is still added to hold its place.
        std::pair<bool, SockAddr> entry{false, SockAddr()};
        if (e.Type() == JSON::ObjectType_String) {
            const std::wstring& text = static_cast<const std::wstring&>(e);
            if (text == L"off") {
                entry.first = true;
            } else if (!text.empty()) {
                // Numeric only: a network thread reads this and must not wait for DNS.
                entry.first = true;
                entry.second.SetNumeric(text);
            }
        }
        inputs.push_back(entry);
    }
    return ei;
}

// ---- cur_time

JsonMsgCurTime::JsonMsgCurTime() : JsonMsg(L"cur_time") {
    // A new message carries the current time. This is also the value that stays when a received
    // time has 23 characters but cannot be parsed.
    SetFromCurrentTime();
}

void JsonMsgCurTime::SetFromCurrentTime() {
    localTime.SetCurrentLocalTime();
    utcTime.SetCurrentUtcTime();
}

ErrInfo JsonMsgCurTime::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"td"] = asio_msg_detail::FormatTime(localTime);
    out[L"utc"] = asio_msg_detail::FormatTime(utcTime);
    return ei;
}

ErrInfo JsonMsgCurTime::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // The local time is read first, so it may already be replaced when a missing or wrongly sized
    // "utc" makes the message fail.
    if (!asio_msg_detail::ReadTime(in, L"td", localTime) || !asio_msg_detail::ReadTime(in, L"utc", utcTime))
        return asio_msg_detail::Failure("JsonMsgCurTime::Deserialize", L"Both time string parameters are mandatory for 'cur_time' message");
    return ei;
}

// ---- tuner kinds

void FmFreqFields::Write(JSON::Value& out) const {
    asio_msg_detail::WriteList(out, L"freq", freqs);
}

// Read does not fail here: a missing key gives an empty list and a bad element a shortened one,
// both with an OK result.
ErrInfo FmFreqFields::Read(const JSON::Value& in) {
    asio_msg_detail::ReadList(in, L"freq", freqs);
    return ErrInfo();
}

namespace asio_msg_detail {

// Lists of one element type, by key, in the order they are written.
template <class Fields, class T, size_t N>
using ListTable = std::pair<const wchar_t*, std::vector<T> Fields::*>[N];

// Fields, element type and row count are deduced from the table, so one loop serves tables of
// different structs. Empty lists are written too.
template <class Fields, class T, size_t N>
void WriteLists(JSON::Value& out, const Fields& fields, const ListTable<Fields, T, N>& table) {
    for (const auto& [key, list] : table)
        WriteList(out, key, fields.*list);
}

template <class Fields, class T, size_t N>
void ReadLists(const JSON::Value& in, Fields& fields, const ListTable<Fields, T, N>& table) {
    // The element type of the table picks the ReadList overload, for integers or for strings. Each
    // list is read on its own, so a bad element in one does not shorten the others.
    for (const auto& [key, list] : table)
        ReadList(in, key, fields.*list);
}

// The count in the type must equal the number of rows. A larger one would compile and add rows
// with a null key and a null member pointer, which the loops would then use.
constexpr ListTable<FmQualityFields, int32_t, 5> kFmQualityLists = {{L"rssi", &FmQualityFields::rssi},
                                                                    {L"snr", &FmQualityFields::snr},
                                                                    {L"multipath", &FmQualityFields::multipath},
                                                                    {L"pilot", &FmQualityFields::pilot},
                                                                    {L"valid", &FmQualityFields::valid}};
constexpr ListTable<RdsDataFields, std::wstring, 3> kRdsDataLists = {
    {L"psrv", &RdsDataFields::psrv}, {L"text", &RdsDataFields::text}, {L"time", &RdsDataFields::time}};

}  // namespace asio_msg_detail

void FmQualityFields::Write(JSON::Value& out) const {
    asio_msg_detail::WriteLists(out, *this, asio_msg_detail::kFmQualityLists);
}

ErrInfo FmQualityFields::Read(const JSON::Value& in) {
    asio_msg_detail::ReadLists(in, *this, asio_msg_detail::kFmQualityLists);
    return ErrInfo();
}

void RdsDataFields::Write(JSON::Value& out) const {
    asio_msg_detail::WriteLists(out, *this, asio_msg_detail::kRdsDataLists);
}

ErrInfo RdsDataFields::Read(const JSON::Value& in) {
    asio_msg_detail::ReadLists(in, *this, asio_msg_detail::kRdsDataLists);
    return ErrInfo();
}

// ---- bypass, set_bypass

void BypassFields::Write(JSON::Value& out) const {
    out[L"bypass"] = bypass ? L"on" : L"off";
}

ErrInfo BypassFields::Read(const JSON::Value& in) {
    const JSON::Value* v = in.Find(L"bypass");
    // Anything but the exact text "on" switches bypass off: a missing key, another type, or "ON",
    // as the comparison is case-sensitive. The old value is not kept.
    bypass = v != nullptr && v->Type() == JSON::ObjectType_String && static_cast<const std::wstring&>(*v) == L"on";
    return ErrInfo();
}

// ---- factory

namespace asio_msg_detail {

// Gives each message class a plain function with the same signature, so that a table can hold
// them. The class needs a constructor without arguments.
template <class T>
JsonMsg* Make() {
    return new T();
}

// Holds a function and not a ready object, so each lookup can make a fresh message.
struct KindRow {
    const wchar_t* kind;
    JsonMsg* (*make)();
};

// The factory can create only the kinds listed here, so a new message class needs its own row. The
// kind texts have to be unique, because the search takes the first match.
const KindRow kKinds[] = {
    {L"dev_find", Make<JsonMsgDevFind>},         {L"get_dev_info", Make<JsonMsgGetDevInfo>},
    {L"dev_info", Make<JsonMsgDevInfo>},         {L"get_state", Make<JsonMsgGetState>},
    {L"state", Make<JsonMsgState>},              {L"set_state", Make<JsonMsgSetState>},
    {L"get_inputs", Make<JsonMsgGetInputs>},     {L"inputs", Make<JsonMsgInputs>},
    {L"set_inputs", Make<JsonMsgSetInputs>},     {L"get_time", Make<JsonMsgGetTime>},
    {L"cur_time", Make<JsonMsgCurTime>},         {L"get_fm_freq", Make<JsonMsgGetFmFreq>},
    {L"fm_freq", Make<JsonMsgFmFreq>},           {L"set_fm_freq", Make<JsonMsgSetFmFreq>},
    {L"get_fm_quality", Make<JsonMsgGetFmQuality>}, {L"fm_quality", Make<JsonMsgFmQuality>},
    {L"get_rds_data", Make<JsonMsgGetRdsData>},  {L"rds_data", Make<JsonMsgRdsData>},
    {L"get_bypass", Make<JsonMsgGetBypass>},     {L"bypass", Make<JsonMsgBypass>},
    {L"set_bypass", Make<JsonMsgSetBypass>},
};

}  // namespace asio_msg_detail

// Compares the whole text with each row in turn. The message comes from new and no pointer to it
// is kept here, so the caller has to take ownership.
JsonMsg* AsioDriverJsonMsgFactory::CreateJsonMsg(const std::wstring& kind) {
    for (const auto& row : asio_msg_detail::kKinds)
        if (kind == row.kind)
            return row.make();
    // An unknown kind is not an error here; the caller must test for null.
    return nullptr;
}

AsioDriverJsonMsgFactory _globalAsioDriverJsonMsgFactory;

// The pointer refers to the one global factory, so callers share it and must not delete it.
AsioDriverJsonMsgFactory* GetAsioDriverJsonMsgFactory() {
    return &_globalAsioDriverJsonMsgFactory;
}

}  // namespace Network
