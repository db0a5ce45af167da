/*
 * Converts a command between its object form, JSON and a compact text, singly and as lists. The
 * text is three fields, each behind its length (name with destinations, short name, command bytes
 * in hexadecimal), then one flag character and eight hexadecimal digits of preroll. SetFromString
 * reads what GetToString writes and reports how many characters it used, which lets
 * RmtListFromString find the next command in a text without separators. Both JSON outputs run
 * through the same templates.
 */
#include "rmt-elem.h"

#include <cstdio>

#include "elem-json-write.h"
#include "hex-text.h"
#include "json/json_value.h"
#include "text/text_conv.h"
#include "user-attribute.h"

namespace media {

namespace {

const impl::LibraryInitTerm rmt_elem_library_holder;

// The text form writes lengths with three digits.
constexpr size_t kRmtMaxFieldBytes = 999;

// Cuts UTF-8 text to at most max bytes without splitting a character.
void RmtCutUtf8(std::string& text, size_t max) {
    if (text.size() <= max)
        return;
    // text[cut] is the first byte to go; while it is a continuation byte, its character began
    // earlier and cut moves back. With a two-byte character at 998 and 999 and max 999, cut
    // becomes 998 and the whole character goes.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
}

template <class Json>
void RmtWrite(const RmtElem& elem, Json& json) {
    json.Clear();
    json[L"AtStart"] = elem.GetAtStart() ? 1u : 0u;
    json[L"Preroll"] = static_cast<unsigned int>(elem.GetPreroll());
    json[L"Cmd"] = elem.BytesToHex(elem.GetCmd(), true);
    json[L"ExtStr"] = elem.GetExtStr();
    json[L"Name"] = elem.GetName();
    json[L"ShName"] = elem.GetShName();
}

template <class Json>
void RmtListWrite(Json& target, const RmtElemList& list) {
    auto&& rmt = target[L"RMT"];
    // An object already there keeps its other members and only ELEM is replaced; anything else is
    // cleared first.
    if (rmt.Type() != JSON::ObjectType_Object)
        rmt.Clear();
    auto&& elem = rmt[L"ELEM"];
    elem.Clear();
    if (list.size() == 1 && list.front()) {
        list.front()->GetToJson(elem);
        return;
    }
    elem.ReserveArray(list.size());
    // Counts written items, not list positions, so null entries leave no gaps in the array.
    size_t index = 0;
    for (const auto& item : list)
        if (item)
            item->GetToJson(elem[index++]);
}

bool RmtIsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number in exactly the window of `width` characters at pos, as sscanf "%0Nd" reads
// it: blanks, an optional sign, at least one digit, and whatever follows the digits ignored.
// False when the window passes the end of the text, holds no digit or the number is negative.
bool RmtReadLength(std::string_view text, size_t pos, size_t width, size_t& out) {
    if (pos > text.size() || text.size() - pos < width)
        return false;
    std::string_view window = text.substr(pos, width);
    size_t i = 0;
    while (i < window.size() && RmtIsSpace(window[i]))
        ++i;
    bool negative = false;
    if (i < window.size() && (window[i] == '+' || window[i] == '-'))
        negative = window[i++] == '-';
    size_t digits = 0;
    size_t value = 0;
    for (; i < window.size() && window[i] >= '0' && window[i] <= '9'; ++i, ++digits)
        value = value * 10 + static_cast<size_t>(window[i] - '0');
    // "-00" passes as 0, " 12" gives 12 and "1a2" gives 1; callers step over the whole window in
    // each case.
    if (digits == 0 || (negative && value != 0))
        return false;
    out = value;
    return true;
}

// Eight characters read as a hexadecimal number, as sscanf "%08x" reads them.
bool RmtReadPreroll(std::string_view text, size_t pos, uint32_t& out) {
    constexpr size_t kWidth = 8;
    if (pos > text.size() || text.size() - pos < kWidth)
        return false;
    std::string_view window = text.substr(pos, kWidth);
    size_t i = 0;
    while (i < window.size() && RmtIsSpace(window[i]))
        ++i;
    // The prefix counts against the eight characters and is skipped only before a hexadecimal
    // digit: "0x0003e8" gives 1000, while in "0xzzzzzz" the lone 0 is the number.
    if (i + 1 < window.size() && window[i] == '0' && (window[i + 1] == 'x' || window[i + 1] == 'X') &&
        i + 2 < window.size() && impl::HexDigitValue(window[i + 2]) >= 0)
        i += 2;
    size_t digits = 0;
    uint32_t value = 0;
    for (; i < window.size() && impl::HexDigitValue(window[i]) >= 0; ++i, ++digits)
        value = value * 16 + static_cast<uint32_t>(impl::HexDigitValue(window[i]));
    if (digits == 0)
        return false;
    out = value;
    return true;
}

void RmtAppendLength(std::string& out, size_t length) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%03zu", length);
    out += buffer;
}

}  // namespace

RmtElem* RmtElem::Clone() const {
    return new RmtElem(*this);
}

void RmtElem::Clear() {
    _atStart = false;
    _cmd.clear();
    _destinations.clear();
    _preroll = 0;
    _extStr.clear();
    _name.clear();
    _shName.clear();
}

std::wstring RmtElem::BytesToHex(const std::vector<unsigned char>& bytes, bool withPrefix) const {
    if (bytes.empty())
        return {};
    std::string text = withPrefix ? "0x" : "";
    impl::AppendLowerHex(text, bytes.data(), bytes.size());
    return std::wstring(text.begin(), text.end());
}

std::vector<unsigned char> RmtElem::HexToBytes(const std::wstring& text) const {
    return impl::HexPiecesToBytes(text::UTF16_UTF8(text));
}

void RmtElem::GetToJson(JSON::Value& json) const { RmtWrite(*this, json); }

void RmtElem::GetToJson(impl::ElemJsonOut json) const { RmtWrite(*this, json); }

bool RmtElem::SetFromJson(const JSON::Value& json) {
    // Members absent from the JSON thus end at their defaults, and destinations, which the JSON
    // does not carry, end empty.
    Clear();
    _atStart = json.TryGet<unsigned int>(L"AtStart", 0u) != 0;
    _preroll = json.TryGet<unsigned int>(L"Preroll", 0u);
    _cmd = HexToBytes(json.TryGet<std::wstring>(L"Cmd", std::wstring()));
    _extStr = json.TryGet<std::wstring>(L"ExtStr", std::wstring());
    _name = json.TryGet<std::wstring>(L"Name", std::wstring());
    _shName = json.TryGet<std::wstring>(L"ShName", std::wstring());
    return true;
}

std::string RmtElem::GetToString() const {
    std::string first = text::UTF16_UTF8(_name);
    // Name "Mix" with destinations "A" and "B" becomes "Mix{DST=A,B}". A destination must hold
    // neither a comma nor a closing brace, and the name no opening brace, since SetFromString
    // splits there.
    if (!_destinations.empty()) {
        first += "{DST=";
        for (size_t i = 0; i < _destinations.size(); ++i) {
            if (i > 0)
                first += ',';
            first += text::UTF16_UTF8(_destinations[i]);
        }
        first += '}';
    }
    std::string second = text::UTF16_UTF8(_shName);
    // A four-digit length would make this and every later command of a list unreadable.
    RmtCutUtf8(first, kRmtMaxFieldBytes);
    RmtCutUtf8(second, kRmtMaxFieldBytes);

    std::string out;
    // The fixed 18 characters are three lengths of three digits, the flag and eight preroll
    // digits. With short name "S", bytes 0a ff, the start flag and preroll 1000, the example above
    // gives "012Mix{DST=A,B}001S0020aff1000003e8", 35 characters.
    out.reserve(first.size() + second.size() + 2 * _cmd.size() + 18);
    RmtAppendLength(out, first.size());
    out += first;
    RmtAppendLength(out, second.size());
    out += second;
    RmtAppendLength(out, _cmd.size());
    impl::AppendLowerHex(out, _cmd.data(), _cmd.size());
    out += _atStart ? '1' : '0';
    char preroll[16];
    std::snprintf(preroll, sizeof(preroll), "%08x", static_cast<unsigned>(_preroll));
    out += preroll;
    return out;
}

// Nothing is cleared first and destinations are added to those present, so a fresh object is
// needed to get just what the text holds. Each length is checked against the characters left
// before its field is cut out.
size_t RmtElem::SetFromString(std::string_view text) {
    if (text.empty())
        return 0;
    size_t pos = 0;
    size_t firstLength = 0;
    if (!RmtReadLength(text, pos, 3, firstLength) || text.size() - 3 < firstLength)
        return 0;
    pos += 3;
    std::string_view first = text.substr(pos, firstLength);
    // A null character ends the name and destinations early, yet pos still moves by the full
    // firstLength.
    first = first.substr(0, first.find('\0'));
    size_t brace = first.find('{');
    if (brace == std::string_view::npos) {
        _name = text::UTF8_UTF16(first);
    } else {
        _name = text::UTF8_UTF16(first.substr(0, brace));
        size_t dst = first.find("DST=");
        size_t close = dst == std::string_view::npos ? dst : first.find('}', dst + 4);
        // Without a closing brace, as after a cut at 999 bytes, the name is kept and the
        // destinations are left out.
        if (close != std::string_view::npos) {
            std::string_view list = first.substr(dst + 4, close - dst - 4);
            for (size_t start = 0;;) {
                size_t comma = list.find(',', start);
                // With no comma left the count is huge and substr limits it to the rest; an empty
                // list gives one empty destination.
                _destinations.push_back(text::UTF8_UTF16(list.substr(start, comma - start)));
                if (comma == std::string_view::npos)
                    break;
                start = comma + 1;
            }
        }
    }
    pos += firstLength;

    size_t secondLength = 0;
    if (!RmtReadLength(text, pos, 3, secondLength))
        return 0;
    pos += 3;
    if (text.size() - pos < secondLength)
        return 0;
    _shName = text::UTF8_UTF16(text.substr(pos, secondLength));
    pos += secondLength;

    size_t cmdBytes = 0;
    if (!RmtReadLength(text, pos, 3, cmdBytes))
        return 0;
    pos += 3;
    // cmdBytes counts bytes, each written as two characters, so "002" needs four more.
    if ((text.size() - pos) / 2 < cmdBytes)
        return 0;
    _cmd = impl::HexPiecesToBytes(text.substr(pos, 2 * cmdBytes));
    pos += 2 * cmdBytes;

    if (pos >= text.size())
        return 0;
    _atStart = text[pos] == '1';
    ++pos;

    if (!RmtReadPreroll(text, pos, _preroll))
        return 0;
    // The sum is never below 18, so 0 can only mean failure.
    return firstLength + secondLength + 2 * cmdBytes + 18;
}

std::shared_ptr<RmtElem> CreateRmtElemObject(const JSON::Value& json) {
    auto elem = std::make_shared<RmtElem>();
    return elem->SetFromJson(json) ? elem : nullptr;
}

void RmtListToJson(JSON::Value& target, const RmtElemList& list) { RmtListWrite(target, list); }

void RmtListToJson(impl::ElemJsonOut target, const RmtElemList& list) { RmtListWrite(target, list); }

bool RmtListFromJson(const JSON::Value& source, RmtElemList& list) {
    const JSON::Value* rmt = source.Find(L"RMT");
    if (!rmt || rmt->Type() != JSON::ObjectType_Object)
        return false;
    const JSON::Value* elem = rmt->Find(L"ELEM");
    if (!elem)
        return false;
    ComplexJsonEnumerator(*elem, [&list](const JSON::Value& item) {
        // Items that are not objects are skipped, so a true result does not promise that anything
        // was added.
        if (item.Type() == JSON::ObjectType_Object)
            list.push_back(CreateRmtElemObject(item));
    });
    return true;
}

void RmtListToString(const RmtElemList& list, std::string& out) {
    for (const auto& item : list)
        if (item)
            out += item->GetToString();
}

void RmtListFromString(std::string_view text, RmtElemList& list) {
    size_t offset = 0;
    while (offset < text.size()) {
        auto elem = std::make_shared<RmtElem>();
        size_t used = elem->SetFromString(text.substr(offset));
        // After a failed read the start of the next command is unknown, so reading ends; the
        // half-read element is dropped and those before it stay in the list.
        if (used == 0)
            return;
        list.push_back(std::move(elem));
        offset += used;
    }
}

}  // namespace media
