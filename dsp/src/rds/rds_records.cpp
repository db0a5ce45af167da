/*
 * Converts the encoder settings and the programme data to and from JSON, and the data on to the
 * form the groups are built from. Each FromJson starts from a copy of the current values, lets a
 * DocumentReader overwrite the members present and adds the checks the reader cannot make; the
 * copy replaces the object only when no fault was recorded. The length limits are tested on the
 * same EncodeRdsText result that Encode uses, so an accepted text is not cut.
 */
#include "rds/rds_records.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <cwctype>

#include "json/json_value.h"
#include "rds/document_reader.h"

namespace rds {

namespace {

const wchar_t* GroupName(GroupType type) {
    return type == GroupType::G2A ? L"2A" : L"0A";
}

// Groups a second: 1187.5 bit/s over 104 bits.
constexpr double kGroupsPerSecond = 1187.5 / 104.0;
// Receivers want the programme service name and its flags at least this often.
constexpr double kMin0APerSecond = 4.0;

// Zero padded to four digits, as ParsePi demands: TransmitData::FromJson feeds this text back
// through it.
std::wstring PiText(uint16_t pi) {
    wchar_t text[8];
    swprintf(text, 8, L"%04X", unsigned(pi));
    return text;
}

// Takes both letter cases and leaves pi untouched on failure. "C201" runs through 12, 194, 3104
// and 49665, which is 0xC201.
bool ParsePi(const std::wstring& text, uint16_t& pi) {
    if (text.size() != 4)
        return false;
    unsigned value = 0;
    for (wchar_t c : text) {
        if (!std::iswxdigit(c) || c > 0x7F)
            return false;
        value = value * 16 + unsigned(std::iswdigit(c) ? c - L'0' : std::towupper(c) - L'A' + 10);
    }
    pi = uint16_t(value);
    return true;
}

}  // namespace

void EncoderSettings::ToJson(JSON::Value& out) const {
    out[L"Enabled"] = Enabled;
    JSON::Value& list = out[L"GroupSequence"];
    // The array is emptied first so that entries of a longer earlier list do not stay behind.
    list.Clear();
    list.SetTypeArray();
    for (size_t i = 0; i < GroupSequence.size(); ++i)
        list[(unsigned long)i] = std::wstring(GroupName(GroupSequence[i]));
}

std::wstring EncoderSettings::FromJson(const JSON::Value& in) {
    DocumentReader reader(in, {L"Enabled", L"GroupSequence"});
    EncoderSettings next = *this;
    reader.Bool(L"Enabled", next.Enabled);
    if (const JSON::Value* v = reader.Present(L"GroupSequence")) {
        // 4 / 11.418 is 35.03 %, which the text rounds up to 36.
        const std::wstring rule = L"an array of 1 to " + std::to_wstring(kMaxSequence) +
                                  L" group names \"0A\" or \"2A\" with at least 4 groups 0A a second (" +
                                  std::to_wstring(int(std::ceil(100.0 * kMin0APerSecond / kGroupsPerSecond))) +
                                  L" % of the sequence)";
        next.GroupSequence.clear();
        // Anything but an array counts as length 0 and fails the same test as an empty one.
        const size_t n = v->Type() == JSON::ObjectType_Array ? v->ArraySize() : 0;
        unsigned count0A = 0;
        bool good = n >= 1 && n <= kMaxSequence;
        for (size_t i = 0; good && i < n; ++i) {
            const JSON::Value& name = (*v)[(unsigned long)i];
            const std::wstring text =
                name.Type() == JSON::ObjectType_String ? static_cast<const std::wstring&>(name) : std::wstring();
            if (text == L"0A") {
                next.GroupSequence.push_back(GroupType::G0A);
                ++count0A;
            } else if (text == L"2A") {
                next.GroupSequence.push_back(GroupType::G2A);
            } else {
                good = false;
            }
        }
        // The 0A rate is count0A / n of all groups, compared here without the division. One 0A in
        // two gives 11.4 against 8 and passes; one in three gives 11.4 against 12 and fails.
        if (!good || double(count0A) * kGroupsPerSecond < kMin0APerSecond * double(n))
            reader.Fail(L"GroupSequence", rule);
    }
    if (!reader.Ok())
        return reader.Error();
    *this = std::move(next);
    return {};
}

void TransmitData::ToJson(JSON::Value& out) const {
    out[L"PI"] = PiText(Pi);
    out[L"PS"] = Ps;
    out[L"RT"] = Rt;
    out[L"PTY"] = Pty;
    out[L"TP"] = Tp;
    out[L"TA"] = Ta;
    out[L"MS"] = Ms;
    out[L"Stereo"] = Stereo;
    JSON::Value& list = out[L"AF"];
    list.Clear();
    list.SetTypeArray();
    for (size_t i = 0; i < Af.size(); ++i)
        list[(unsigned long)i] = double(Af[i]) / 10.0;
}

std::wstring TransmitData::FromJson(const JSON::Value& in) {
    DocumentReader reader(in, {L"PI", L"PS", L"RT", L"PTY", L"TP", L"TA", L"MS", L"Stereo", L"AF"});
    TransmitData next = *this;
    // Starting from the current PI lets a document without that member parse back to the same
    // value.
    std::wstring pi = PiText(Pi);
    reader.Text(L"PI", pi);
    if (reader.Ok() && !ParsePi(pi, next.Pi))
        reader.Fail(L"PI", L"4 hexadecimal digits");
    reader.Text(L"PS", next.Ps);
    if (reader.Ok() && EncodeRdsText(next.Ps).size() > kPsLength)
        reader.Fail(L"PS", L"at most 8 characters (after transliteration)");
    reader.Text(L"RT", next.Rt);
    if (reader.Ok() && EncodeRdsText(next.Rt).size() > kRtLength)
        reader.Fail(L"RT", L"at most 64 characters (after transliteration)");
    reader.Unsigned(L"PTY", next.Pty, 0, 31);
    reader.Bool(L"TP", next.Tp);
    reader.Bool(L"TA", next.Ta);
    reader.Bool(L"MS", next.Ms);
    reader.Bool(L"Stereo", next.Stereo);
    if (const JSON::Value* v = reader.Present(L"AF")) {
        // A wrong type is given the length 26 and fails the limit; an empty array passes and
        // clears the list.
        const size_t n = v->Type() == JSON::ObjectType_Array ? v->ArraySize() : kMaxAf + 1;
        bool good = n <= kMaxAf;
        next.Af.clear();
        for (size_t i = 0; good && i < n; ++i) {
            const JSON::Value& f = (*v)[(unsigned long)i];
            const bool numeric = f.Type() == JSON::ObjectType_Integer || f.Type() == JSON::ObjectType_Double;
            const double mhz = numeric ? double(f) : 0.0;
            const double tenths = std::round(mhz * 10.0);
            // The tolerance absorbs the binary rounding of decimals such as 101.7, while 101.75
            // gives 1017.5, half a step off, and is refused.
            good = numeric && std::fabs(mhz * 10.0 - tenths) < 1e-6 && AfCode(unsigned(std::max(tenths, 0.0))) != 0;
            if (good)
                next.Af.push_back(uint32_t(tenths));
        }
        if (!good)
            reader.Fail(L"AF", L"an array of at most 25 frequencies from 87.6 to 107.9 MHz in steps of 0.1 MHz");
    }
    if (!reader.Ok())
        return reader.Error();
    *this = std::move(next);
    return {};
}

ProgrammeData Encode(const TransmitData& data, const std::wstring* radioText) {
    ProgrammeData out;
    out.pi = data.Pi;
    out.pty = uint8_t(data.Pty & 0x1F);
    out.tp = data.Tp;
    out.ta = data.Ta;
    out.ms = data.Ms;
    out.stereo = data.Stereo;
    SetProgrammeTexts(out, EncodeRdsText(data.Ps), EncodeRdsText(radioText != nullptr ? *radioText : data.Rt));
    for (uint32_t tenths : data.Af) {
        const uint8_t code = AfCode(tenths);
        // Data filled in without FromJson may break its rules: a frequency without a code is
        // skipped, and the count stops at the array's 25 places.
        if (code != 0 && out.afCount < kMaxAf)
            out.af[out.afCount++] = code;
    }
    return out;
}

}  // namespace rds
