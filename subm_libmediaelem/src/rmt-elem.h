#pragma once

// One remote-control command of a playlist element or block: the bytes to send to outside
// equipment, whether they go at the start, a preroll, names and destinations. These are data
// only; nothing here sends or schedules a command.
//
// Two forms: the "RMT"/"ELEM" member of element and block JSON (without the destinations), and a
// one-line text of length-prefixed fields as the database column carries it (without the extra
// text).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "_libmediaelem-init.h"

namespace JSON {
class Value;
}

namespace media::impl {
class ElemJsonOut;
}

namespace media {

class RmtElem : private impl::LibraryInitTerm {
public:
    RmtElem() = default;
    virtual ~RmtElem() = default;

    // A new object owned by the caller, destinations included.
    RmtElem* Clone() const;

    uint32_t GetPreroll() const { return _preroll; }
    bool GetAtStart() const { return _atStart; }
    const std::vector<unsigned char>& GetCmd() const { return _cmd; }
    const std::wstring& GetExtStr() const { return _extStr; }
    const std::wstring& GetName() const { return _name; }
    const std::wstring& GetShName() const { return _shName; }
    const std::vector<std::wstring>& GetDestinations() const { return _destinations; }

    void SetPreroll(uint32_t preroll) { _preroll = preroll; }
    void SetAtStart(bool atStart) { _atStart = atStart; }
    void SetCmd(const std::vector<unsigned char>& cmd) { _cmd = cmd; }
    void SetExtStr(const std::wstring& text) { _extStr = text; }
    void SetName(const std::wstring& name) { _name = name; }
    void SetShName(const std::wstring& name) { _shName = name; }
    void SetDestinations(const std::vector<std::wstring>& destinations) { _destinations = destinations; }

    void Clear();

    // "AtStart", "Preroll", "Cmd" (hexadecimal with "0x"), "ExtStr", "Name", "ShName".
    void GetToJson(JSON::Value& json) const;
    // The same into the element model's text writer.
    void GetToJson(impl::ElemJsonOut json) const;
    // Clears, then reads each member that is present and of its kind; always true.
    bool SetFromJson(const JSON::Value& json);

    // The text form. A name or short name over 999 bytes is cut at a character boundary.
    std::string GetToString() const;
    // Reads one command from the start of the text; the characters read, 0 when the text holds
    // no complete command (fields read before the failure stay set). Reads nothing beyond the
    // text's end.
    size_t SetFromString(std::string_view text);

    // Two lower-case digits per byte, after "0x" when asked; empty for no bytes.
    std::wstring BytesToHex(const std::vector<unsigned char>& bytes, bool withPrefix) const;
    // Pairs of characters as hexadecimal bytes, a leading "0x" skipped.
    std::vector<unsigned char> HexToBytes(const std::wstring& text) const;

private:
    bool _atStart = false;
    std::vector<unsigned char> _cmd;
    std::vector<std::wstring> _destinations;
    uint32_t _preroll = 0;
    std::wstring _extStr;
    std::wstring _name;
    std::wstring _shName;
};

using RmtElemList = std::vector<std::shared_ptr<RmtElem>>;

// A new object loaded from json; never null.
std::shared_ptr<RmtElem> CreateRmtElemObject(const JSON::Value& json);
// target["RMT"]["ELEM"]: the object for a list of one, else an array.
void RmtListToJson(JSON::Value& target, const RmtElemList& list);
void RmtListToJson(impl::ElemJsonOut target, const RmtElemList& list);
// Appends the objects of source["RMT"]["ELEM"]; false when either member is missing.
bool RmtListFromJson(const JSON::Value& source, RmtElemList& list);
// Appends the text form of every object to out.
void RmtListToString(const RmtElemList& list, std::string& out);
// Appends the commands of the text up to the first that cannot be read.
void RmtListFromString(std::string_view text, RmtElemList& list);

}  // namespace media
