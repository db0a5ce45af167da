#include "rubber-gain-list.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "_libmediaelem-init.h"
#include "elem-json-write.h"
#include "hex-text.h"
#include "json/json_value.h"
#include "marks-sample-count.h"
#include "text/int_conv.h"

namespace media {

namespace {

const impl::LibraryInitTerm rubber_gain_list_library_holder;

// What GetPoint answers past the end.
constexpr GainPoint kGainListPlaceholderPoint{0.0, 0.0, FadeType::DBLinear};

// Gains travel in units of 1/16384.
constexpr double kGainListGainUnits = 16384.0;

// "0x" and four groups of eight digits, or the four groups alone.
constexpr size_t kGainListPrefixedLength = 34;
constexpr size_t kGainListBareLength = 32;

// The list's and each point's type as the compact form numbers them: 0 Linear, 1 DBLinear,
// anything else None.
FadeType GainListTypeFromNumber(long number) {
    if (number == 0)
        return FadeType::Linear;
    if (number == 1)
        return FadeType::DBLinear;
    return FadeType::None;
}

// A member that is an integer in the signed 32-bit range mapped as above; Linear otherwise.
FadeType GainListReadType(const JSON::Value& json, std::wstring_view key) {
    int number = 0;
    if (!json.GetTry(number, key))
        return FadeType::Linear;
    return GainListTypeFromNumber(number);
}

// Truncated toward zero and clamped to the signed 64-bit range, so that a huge or undefined value
// still writes a defined pattern.
int64_t GainListTruncate(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}

// The low 32 bits, least significant byte first, two lower-case digits per byte.
void GainListAppendGroup(std::string& out, int64_t value) {
    const uint32_t bits = static_cast<uint32_t>(static_cast<uint64_t>(value));
    const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    impl::AppendLowerHex(out, bytes, sizeof(bytes));
}

}  // namespace

void RubberGainList::Clear() {
    _points.clear();
    _fadeType = FadeType::DBLinear;
    _minGainDb = kDefaultMinGainDb;
    _maxGainDb = kDefaultMaxGainDb;
}

RubberGainList* RubberGainList::Clone() const {
    return new RubberGainList(*this);
}

const GainPoint& RubberGainList::GetPoint(size_t index) const {
    return index < _points.size() ? _points[index] : kGainListPlaceholderPoint;
}

void RubberGainList::AddPoint(double position, double gain, FadeType type) {
    auto at = std::upper_bound(_points.begin(), _points.end(), position,
                               [](double p, const GainPoint& point) { return p < point.position; });
    _points.insert(at, GainPoint{position, gain, type});
}

void RubberGainList::DelPoint(size_t index) {
    if (index < _points.size())
        _points.erase(_points.begin() + static_cast<std::ptrdiff_t>(index));
}

void RubberGainList::_SortPoints() {
    std::sort(_points.begin(), _points.end(),
              [](const GainPoint& a, const GainPoint& b) { return a.position < b.position; });
}

template <class Json>
void RubberGainList::_WriteJson(Json& json, unsigned sampleRate) const {
    json.Clear();
    json[L"GainType"] = _fadeType == FadeType::Linear ? 0 : 1;
    json[L"DbMin"] = static_cast<long>(GainListTruncate(_minGainDb));
    json[L"DbMax"] = static_cast<long>(GainListTruncate(_maxGainDb));
    auto&& ge = json[L"ge"];
    ge.ReserveArray(_points.size());
    std::string text;
    // One buffer for every point: the text writer copies the value at once.
    std::wstring wide;
    for (size_t i = 0; i < _points.size(); ++i) {
        const GainPoint& point = _points[i];
        const int64_t gain = GainListTruncate(kGainListGainUnits * point.gain);
        text.assign("0x");
        GainListAppendGroup(text, impl::MarkSecondsToSamples(point.position, sampleRate));
        GainListAppendGroup(text, gain);
        GainListAppendGroup(text, gain);
        GainListAppendGroup(text, int64_t(static_cast<int32_t>(static_cast<uint32_t>(point.type) - 1u)));
        wide.assign(text.begin(), text.end());
        ge[i] = wide;
    }
}

void RubberGainList::GetToJson(JSON::Value& json, unsigned sampleRate) const { _WriteJson(json, sampleRate); }

void RubberGainList::GetToJson(impl::ElemJsonOut json, unsigned sampleRate) const { _WriteJson(json, sampleRate); }

bool RubberGainList::SetFromJson(const JSON::Value& json, unsigned sampleRate) {
    Clear();
    _fadeType = GainListReadType(json, L"GainType");
    int limit = 0;
    if (json.GetTry(limit, L"DbMin"))
        _minGainDb = limit;
    if (json.GetTry(limit, L"DbMax"))
        _maxGainDb = limit;
    const JSON::Value* ge = json.FindEx(L"ge").second;
    if (ge == nullptr)
        return true;
    if (ge->Type() != JSON::ObjectType_Array)
        return false;
    const size_t count = ge->ArraySize();
    _points.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Throws for an entry that is not a string.
        const std::wstring& text = (*ge)[i];
        size_t first = 0;
        if (text.size() == kGainListPrefixedLength && text[0] == L'0' && text[1] == L'x')
            first = 2;
        else if (text.size() != kGainListBareLength)
            continue;
        const wchar_t* groups = text.c_str() + first;
        const auto samples = static_cast<int32_t>(cmn::hex2byte4(groups));
        const auto gain = static_cast<int32_t>(cmn::hex2byte4(groups + 8));
        const auto type = static_cast<int32_t>(cmn::hex2byte4(groups + 24));
        GainPoint point;
        // A rate of 0 gives no usable positions; they read as 0 rather than as infinities.
        point.position = sampleRate != 0 ? double(samples) / double(sampleRate) : 0.0;
        point.gain = std::ldexp(double(gain), -14);
        point.type = GainListTypeFromNumber(type);
        _points.push_back(point);
    }
    _SortPoints();
    return true;
}

bool RubberGainList::SetFromJson(const JSON::Value& json) {
    Clear();
    _fadeType = GainListReadType(json, L"GainType");
    _minGainDb = json.TryGet<double>(L"MinGainDb", kDefaultMinGainDb);
    _maxGainDb = json.TryGet<double>(L"MaxGainDb", kDefaultMaxGainDb);
    const JSON::Value* points = json.FindEx(L"Points").second;
    if (points == nullptr)
        return true;
    if (points->Type() != JSON::ObjectType_Array)
        return false;
    const size_t count = points->ArraySize();
    _points.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& entry = (*points)[i];
        GainPoint point;
        point.position = entry.TryGet<double>(L"Position", 0.0);
        point.gain = entry.TryGet<double>(L"Gain", 1.0);
        point.type = GainListReadType(entry, L"Type");
        _points.push_back(point);
    }
    _SortPoints();
    return true;
}

}  // namespace media
