/*
 * Converts the network settings between C++ records and JSON, and decides whether they may be
 * handed to netplan. The work is nested like the data: NetplanData handles the file level and
 * hands each interface to NetplanEth, which passes its DNS settings and its route on to their own
 * records. Reading JSON does not judge the values, so Check has to run on the result before it is
 * written. Check stops at the first value it refuses, and leans on the small syntax tests of the
 * anonymous namespace.
 */
#include "net_plan/NetplanData.h"

#include <arpa/inet.h>

#include <map>
#include <string_view>
#include <utility>

#include "HostName.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace Core {

namespace {

constexpr size_t kMaxInterfaceNameBytes = 15;  // IFNAMSIZ less its NUL

// Clearing first drops whatever the target held, and setting the type and size explicitly makes an
// empty list come out as [] rather than as a missing or null member.
void WriteTexts(JSON::Value& array, const std::vector<std::wstring>& texts) {
    array.Clear();
    array.SetTypeArray();
    array.SetArraySize(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        array[i] = texts[i];
}

// A present member replaces the list with its string elements up to the first other one.
void ReadTexts(const JSON::Value& json, std::wstring_view key, std::vector<std::wstring>& texts) {
    const JSON::Value* member = json.FindEx(key).second;
    if (member == nullptr)
        return;
    // The strings go into a new list that then replaces the old one, so a present but empty array
    // empties the setting instead of keeping earlier entries.
    std::vector<std::wstring> read;
    member->TryGetArray(read);
    texts = std::move(read);
}

// Only printable ASCII reaches the address parser: inet_pton would not see what follows a NUL.
bool ToAscii(std::wstring_view text, std::string& out) {
    // On false, out holds just the characters before the refused one, so callers use it only after
    // true.
    out.clear();
    for (wchar_t c : text) {
        if (c <= 0x20 || c > 0x7e)
            return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

// The address family of an IPv4 or IPv6 literal, or 0.
int IpFamily(const std::string& text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two; the binary form itself is not
    // used.
    unsigned char binary[16];
    if (::inet_pton(AF_INET, text.c_str(), binary) == 1)
        return AF_INET;
    if (::inet_pton(AF_INET6, text.c_str(), binary) == 1)
        return AF_INET6;
    return 0;
}

// An empty text passes ToAscii but is no address, so a field that may be empty needs its own test
// first, as Check does for Gateway.AddrVia.
bool IsIpLiteral(std::wstring_view text) {
    std::string ascii;
    return ToAscii(text, ascii) && IpFamily(ascii) != 0;
}

// "<IP literal>/<prefix length>", the length in decimal within the family's bits.
bool IsIpWithPrefix(std::wstring_view text) {
    std::string ascii;
    if (!ToAscii(text, ascii))
        return false;
    // The split is at the first slash; a second one ends up in the prefix and fails the digit test
    // there.
    const size_t slash = ascii.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string prefix = ascii.substr(slash + 1);
    // Three digits bound the number at 999, so the sum below cannot overflow. Leading zeros pass:
    // "024" counts as 24.
    if (prefix.empty() || prefix.size() > 3)
        return false;
    unsigned bits = 0;
    for (char c : prefix) {
        if (c < '0' || c > '9')
            return false;
        bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    const int family = IpFamily(ascii.substr(0, slash));
    return (family == AF_INET && bits <= 32) || (family == AF_INET6 && bits <= 128);
}

bool IsInterfaceName(std::wstring_view name) {
    if (name == L"." || name == L"..")
        return false;
    // Beyond ASCII, the control characters 0x80 to 0x9f and the Unicode line and paragraph
    // separators are refused as well; other letters pass.
    for (wchar_t c : name)
        if (c == L'/' || c == L':' || c <= 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029)
            return false;
    // The limit counts UTF-8 bytes, not characters: fifteen "e" fit, but eight "é" take 16 bytes
    // and are refused. An empty name fails here too.
    const size_t bytes = text::UTF16_UTF8(name).size();
    return bytes >= 1 && bytes <= kMaxInterfaceNameBytes;
}

bool IsSearchDomain(std::wstring_view name) {
    std::string ascii;
    return ToAscii(name, ascii) && IsHostName(ascii);
}

// The literal type also covers true and false, so the text has to tell null apart.
bool IsNull(const JSON::Value& value) {
    return value.Type() == JSON::ObjectType_Literal && value.GetStringUtf8() == "null";
}

ErrInfo Refused(ErrInfo& err, const std::wstring& field, std::wstring_view value) {
    return err.StrError(L"netplan setting refused: " + field + L" \"" + std::wstring(value) + L"\"");
}

// The first of the lists that holds more than NetplanData::kMaxListEntries, as its field name.
const wchar_t* OverlongList(const NetplanEth& eth, size_t& count) {
    // The order here decides which list is reported when several are too long. The count is set
    // only together with a returned name.
    const std::pair<const wchar_t*, const std::vector<std::wstring>*> lists[] = {
        {L"Addresses", &eth.Addresses},
        {L"Nameservers.Addresses", &eth.Nameservers.Addresses},
        {L"Nameservers.Search", &eth.Nameservers.Search}};
    for (const auto& [name, list] : lists) {
        if (list->size() > NetplanData::kMaxListEntries) {
            count = list->size();
            return name;
        }
    }
    return nullptr;
}

}  // namespace

void NetplanGateway::GetToJson(JSON::Value& json) const {
    json[L"AddrTo"] = AddrTo;
    json[L"AddrVia"] = AddrVia;
    // Null is written out because SetFromJson reads a missing "Metric" as 1: without it, a route
    // that names no metric would come back with one.
    if (Metric)
        json[L"Metric"] = *Metric;
    else
        json[L"Metric"] = JSON::LiteralValue_Null;
    if (OnLink)
        json[L"OnLink"] = *OnLink;
}

bool NetplanGateway::SetFromJson(const JSON::Value& json) {
    AddrTo = json.TryGet<std::wstring>(L"AddrTo", L"default");
    AddrVia = json.TryGet<std::wstring>(L"AddrVia", std::wstring());
    // Null has to be told apart before TryGet, whose fallback of 1 is meant for a missing or
    // mistyped member.
    const JSON::Value* metric = json.FindEx(L"Metric").second;
    if (metric != nullptr && IsNull(*metric))
        Metric.reset();
    else
        Metric = json.TryGet<unsigned int>(L"Metric", 1u);
    // Only a true or false literal sets OnLink. A missing, null or otherwise typed member leaves
    // it empty, which differs from false: GetToJson then omits the member.
    OnLink.reset();
    if (const JSON::Value* onLink = json.FindEx(L"OnLink").second;
        onLink != nullptr && onLink->Type() == JSON::ObjectType_Literal && !IsNull(*onLink))
        OnLink = json.TryGet<bool>(L"OnLink", false);
    return true;
}

void Nameserver::GetToJson(JSON::Value& json) const {
    WriteTexts(json[L"Addresses"], Addresses);
    WriteTexts(json[L"Search"], Search);
}

bool Nameserver::SetFromJson(const JSON::Value& json) {
    ReadTexts(json, L"Addresses", Addresses);
    ReadTexts(json, L"Search", Search);
    return true;
}

void NetplanEth::GetToJson(JSON::Value& json) const {
    json[L"EthName"] = EthName;
    json[L"EnableDHCP"] = EnableDHCP;
    json[L"MacAddress"] = MacAddress;
    json[L"ObtainedAddress"] = ObtainedAddress;
    WriteTexts(json[L"Addresses"], Addresses);
    JSON::Value& nameservers = json[L"Nameservers"];
    nameservers.Clear();
    nameservers.SetTypeObject();
    Nameservers.GetToJson(nameservers);
    JSON::Value& gateway = json[L"Gateway"];
    gateway.Clear();
    gateway.SetTypeObject();
    Gateway.GetToJson(gateway);
}

bool NetplanEth::SetFromJson(const JSON::Value& json) {
    EthName = json.TryGet<std::wstring>(L"EthName", std::wstring());
    EnableDHCP = json.TryGet<bool>(L"EnableDHCP", false);
    MacAddress = json.TryGet<std::wstring>(L"MacAddress", std::wstring());
    ReadTexts(json, L"Addresses", Addresses);
    if (const JSON::Value* nameservers = json.FindEx(L"Nameservers").second)
        Nameservers.SetFromJson(*nameservers);
    if (const JSON::Value* gateway = json.FindEx(L"Gateway").second)
        Gateway.SetFromJson(*gateway);
    return true;
}

void NetplanData::GetToJson(JSON::Value& json) const {
    json[L"Version"] = static_cast<int>(Version);
    json[L"Renderer"] = Renderer;
    JSON::Value& array = json[L"Ethernets"];
    array.Clear();
    array.SetTypeArray();
    array.SetArraySize(Ethernets.size());
    for (size_t i = 0; i < Ethernets.size(); ++i) {
        array[i].SetTypeObject();
        Ethernets[i].GetToJson(array[i]);
    }
}

bool NetplanData::SetFromJson(const JSON::Value& json) {
    Version = json.TryGet<int>(L"Version", 2);
    Renderer = json.TryGet<std::wstring>(L"Renderer", std::wstring());
    Ethernets.clear();
    const JSON::Value* member = json.FindEx(L"Ethernets").second;
    if (member == nullptr)
        return true;
    const size_t count = member->ArraySize();  // throws for anything but an array
    Ethernets.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // A new record for each element means that lists missing in the JSON, which the reader
        // leaves as they are, end up empty here.
        NetplanEth eth;
        eth.SetFromJson((*member)[i]);
        Ethernets.push_back(std::move(eth));
    }
    return true;
}

ErrInfo NetplanData::Check() const {
    ErrInfo err(ERR_LOCATION);
    if (!Renderer.empty() && Renderer != L"networkd" && Renderer != L"NetworkManager")
        return Refused(err, L"Renderer", Renderer);
    // The keys are views into the EthName strings of Ethernets, which stay put while this const
    // method runs.
    std::map<std::wstring_view, size_t> names;  // the first interface of each name
    for (size_t i = 0; i < Ethernets.size(); ++i) {
        const NetplanEth& eth = Ethernets[i];
        const std::wstring field = L"Ethernets[" + std::to_wstring(i) + L"].";
        if (!IsInterfaceName(eth.EthName))
            return Refused(err, field + L"EthName", eth.EthName);
        // emplace keeps the earlier entry when the name is already there, so first->second is the
        // index of its first holder: with "eth0" at 0 and 2, the error for Ethernets[2] points to
        // Ethernets[0].
        if (const auto [first, added] = names.emplace(eth.EthName, i); !added)
            return err.StrError(L"netplan setting refused: " + field + L"EthName \"" + eth.EthName +
                                L"\": the name of Ethernets[" + std::to_wstring(first->second) + L"] too");
        size_t count = 0;
        // Lengths are tested before the entries, so the loops below run over at most
        // kMaxListEntries items each.
        if (const wchar_t* list = OverlongList(eth, count))
            return err.StrError(L"netplan setting refused: " + field + list + L": " + std::to_wstring(count) +
                                L" entries, at most " + std::to_wstring(kMaxListEntries));
        for (size_t k = 0; k < eth.Addresses.size(); ++k)
            if (!IsIpWithPrefix(eth.Addresses[k]))
                return Refused(err, field + L"Addresses[" + std::to_wstring(k) + L"]", eth.Addresses[k]);
        for (size_t k = 0; k < eth.Nameservers.Addresses.size(); ++k)
            if (!IsIpLiteral(eth.Nameservers.Addresses[k]))
                return Refused(err, field + L"Nameservers.Addresses[" + std::to_wstring(k) + L"]",
                               eth.Nameservers.Addresses[k]);
        for (size_t k = 0; k < eth.Nameservers.Search.size(); ++k)
            if (!IsSearchDomain(eth.Nameservers.Search[k]))
                return Refused(err, field + L"Nameservers.Search[" + std::to_wstring(k) + L"]",
                               eth.Nameservers.Search[k]);
        // AddrTo may not be empty, but AddrVia may: an interface without a gateway address simply
        // gets no route in the file.
        if (eth.Gateway.AddrTo != L"default" && !IsIpWithPrefix(eth.Gateway.AddrTo))
            return Refused(err, field + L"Gateway.AddrTo", eth.Gateway.AddrTo);
        if (!eth.Gateway.AddrVia.empty() && !IsIpLiteral(eth.Gateway.AddrVia))
            return Refused(err, field + L"Gateway.AddrVia", eth.Gateway.AddrVia);
    }
    // No value was refused, so the ErrInfo goes back without an error, which callers test as true.
    return err;
}

}  // namespace Core
