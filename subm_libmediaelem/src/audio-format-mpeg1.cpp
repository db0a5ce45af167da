/*
 * Turns MPEG audio header values into names, JSON and a one-line description, and back from names
 * and JSON. The names live in five tables that the module's init function builds and its term
 * function deletes; the name functions, and through them the JSON and description code, go through
 * two helpers that also answer while the tables do not exist. The MP2 and MP3 records share all of
 * this and differ here only in how they are cloned.
 */
#include "audio-format-mpeg1.h"

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_format_mpeg1_library_holder;

// Null before init and again after term, which is how the helpers below know to fall back. They
// are plain pointers without a lock, so init and term must not run while another thread looks up a
// name.
cmn::EnumConvert* Mpeg1AudioVersionEnumConvertor = nullptr;
cmn::EnumConvert* Mpeg1AudioLayerEnumConvertor = nullptr;
cmn::EnumConvert* Mpeg1AudioModeEnumConvertor = nullptr;
cmn::EnumConvert* Mpeg1AudioFmtFlagsEnumConvertor = nullptr;
cmn::EnumConvert* Mpeg1AudioEmphasisEnumConvertor = nullptr;

// Each enumerator is an index into the fallbacks array in Mpeg1NameOf, so the two must keep the
// same order.
enum Mpeg1Fallback { kFallbackEmpty, kFallbackUndefined, kFallbackStereo, kFallbackNone };

// Outside the library's lifetime each table answers the name of its value 0.
const std::wstring& Mpeg1NameOf(const cmn::EnumConvert* table, int64_t value, Mpeg1Fallback fallback) {
    // Static, because the function returns a reference that has to outlive the call.
    static const std::wstring fallbacks[] = {L"", L"Undefined", L"Stereo", L"None"};
    return table ? table->ValueToName(value) : fallbacks[fallback];
}

// Serves the enums and also the uint16_t flag bits. Unknown text gives 0, which for flags cannot
// be mistaken for a real one, as no flag has the value 0.
template <class E>
E Mpeg1ValueOf(const cmn::EnumConvert* table, const std::wstring& name) {
    return table ? table->ToValue(name, E(0)) : E(0);
}

// Takes the pointer by reference so that the global itself becomes null and later lookups fall
// back. Deleting a null pointer does nothing, so term may run without init.
void DeleteMpeg1Table(cmn::EnumConvert*& table) {
    delete table;
    table = nullptr;
}

}  // namespace

namespace impl {

// The numbers must match the enum values in the header, and the texts are what JSON stores, so
// renaming one makes existing JSON read as 0. The pointers are overwritten without a delete, so a
// second init needs a term before it.
void init_module_audio_format_mpeg1() {
    Mpeg1AudioVersionEnumConvertor =
        new cmn::EnumConvert({{0, L"Undefined"}, {1, L"V1"}, {2, L"V2"}, {3, L"V25"}});
    Mpeg1AudioLayerEnumConvertor =
        new cmn::EnumConvert({{0, L"Undefined"}, {1, L"MP1"}, {2, L"MP2"}, {3, L"MP3"}});
    Mpeg1AudioModeEnumConvertor =
        new cmn::EnumConvert({{0, L"Stereo"}, {1, L"JointStereo"}, {2, L"DualChannel"}, {3, L"SingleChannel"}});
    // Keyed by bit value, with no entry for 0 or for combined bits.
    Mpeg1AudioFmtFlagsEnumConvertor =
        new cmn::EnumConvert({{1, L"Copyright"}, {2, L"Original"}, {4, L"CrcProtected"}, {8, L"Private"}});
    Mpeg1AudioEmphasisEnumConvertor =
        new cmn::EnumConvert({{0, L"None"}, {1, L"50/15_ms"}, {2, L"Reserved_2"}, {3, L"CCITT_J.17"}});
}

void term_module_audio_format_mpeg1() {
    DeleteMpeg1Table(Mpeg1AudioVersionEnumConvertor);
    DeleteMpeg1Table(Mpeg1AudioLayerEnumConvertor);
    DeleteMpeg1Table(Mpeg1AudioModeEnumConvertor);
    DeleteMpeg1Table(Mpeg1AudioFmtFlagsEnumConvertor);
    DeleteMpeg1Table(Mpeg1AudioEmphasisEnumConvertor);
}

}  // namespace impl

const std::wstring& Mpeg1AudioVersionToName(Mpeg1AudioVersion value) {
    return Mpeg1NameOf(Mpeg1AudioVersionEnumConvertor, int64_t(value), kFallbackUndefined);
}

const std::wstring& Mpeg1AudioLayerToName(Mpeg1AudioLayer value) {
    return Mpeg1NameOf(Mpeg1AudioLayerEnumConvertor, int64_t(value), kFallbackUndefined);
}

const std::wstring& Mpeg1AudioModeToName(Mpeg1AudioMode value) {
    return Mpeg1NameOf(Mpeg1AudioModeEnumConvertor, int64_t(value), kFallbackStereo);
}

const std::wstring& Mpeg1AudioEmphasisToName(Mpeg1AudioEmphasis value) {
    return Mpeg1NameOf(Mpeg1AudioEmphasisEnumConvertor, int64_t(value), kFallbackNone);
}

const std::wstring& Mpeg1AudioFmtFlagToName(uint16_t flag) {
    return Mpeg1NameOf(Mpeg1AudioFmtFlagsEnumConvertor, flag, kFallbackEmpty);
}

Mpeg1AudioVersion Mpeg1AudioVersionNameToValue(const std::wstring& name) {
    return Mpeg1ValueOf<Mpeg1AudioVersion>(Mpeg1AudioVersionEnumConvertor, name);
}

Mpeg1AudioLayer Mpeg1AudioLayerNameToValue(const std::wstring& name) {
    return Mpeg1ValueOf<Mpeg1AudioLayer>(Mpeg1AudioLayerEnumConvertor, name);
}

Mpeg1AudioMode Mpeg1AudioModeNameToValue(const std::wstring& name) {
    return Mpeg1ValueOf<Mpeg1AudioMode>(Mpeg1AudioModeEnumConvertor, name);
}

Mpeg1AudioEmphasis Mpeg1AudioEmphasisNameToValue(const std::wstring& name) {
    return Mpeg1ValueOf<Mpeg1AudioEmphasis>(Mpeg1AudioEmphasisEnumConvertor, name);
}

uint16_t Mpeg1AudioFmtFlagNameToValue(const std::wstring& name) {
    return Mpeg1ValueOf<uint16_t>(Mpeg1AudioFmtFlagsEnumConvertor, name);
}

uint32_t GetMpeg1AudioFrameSize(Mpeg1AudioLayer layer, uint32_t sampleFrequency) {
    switch (layer) {
    case Mpeg1AudioLayer::MP1:
        return 384;
    case Mpeg1AudioLayer::MP2:
        return 1152;
    case Mpeg1AudioLayer::MP3:
        // The sample rates below 32000 Hz belong to MPEG-2 and 2.5, whose Layer III frames hold
        // one granule of 576 samples instead of two: 24000 gives 576 and 48000 gives 1152.
        return sampleFrequency < 32000 ? 576 : 1152;
    default:
        return 0;
    }
}

void Mpeg1AudioCodecParameters::GetToJson(JSON::Value& value) const {
    value[L"BitRate"] = BitRate;
    value[L"PaddingBytes"] = uint32_t(PaddingBytes);
    value[L"Version"] = Mpeg1AudioVersionToName(Version);
    value[L"Layer"] = Mpeg1AudioLayerToName(Layer);
    value[L"Mode"] = Mpeg1AudioModeToName(Mode);
    value[L"Emphasis"] = Mpeg1AudioEmphasisToName(Emphasis);
    // Only the four named bits are written. Without one of them the member is left out, which
    // SetFromJson reads back as 0.
    if ((Flags & 0x0F) == 0)
        return;
    JSON::Value& flags = value[L"Flags"];
    flags.SetTypeArray();
    unsigned index = 0;
    for (uint16_t bit = 1; bit <= 8; bit <<= 1)
        if (Flags & bit)
            flags[index++] = Mpeg1AudioFmtFlagToName(bit);
}

bool Mpeg1AudioCodecParameters::SetFromJson(const JSON::Value& value) {
    // The layer is fixed by the record's class, so it is compared and not stored. A mismatch or a
    // missing "Layer" only turns the result false; the other members are still read.
    bool ok = value.TryGet<std::wstring>(L"Layer", L"") == Mpeg1AudioLayerToName(Layer);
    BitRate = value.TryGet<unsigned int>(L"BitRate", 0u);
    PaddingBytes = uint16_t(value.TryGet<unsigned int>(L"PaddingBytes", 0u));
    Version = Mpeg1AudioVersionNameToValue(value.TryGet<std::wstring>(L"Version", L""));
    Mode = Mpeg1AudioModeNameToValue(value.TryGet<std::wstring>(L"Mode", L""));
    Emphasis = Mpeg1AudioEmphasisNameToValue(value.TryGet<std::wstring>(L"Emphasis", L""));
    // Cleared before the early returns, so flags from an earlier read do not survive a missing or
    // malformed member.
    Flags = 0;
    const JSON::Value* flags = value.Find(L"Flags");  // throws for a non-object
    if (!flags)
        return ok;
    if (flags->Type() != JSON::ObjectType_Array)
        return false;
    for (size_t i = 0; i < flags->ArraySize(); ++i) {
        const uint16_t bit = Mpeg1AudioFmtFlagNameToValue(static_cast<const std::wstring&>((*flags)[i]));
        // An unknown name spoils the result but not the rest of the list: "Original" followed by
        // an unknown name leaves Flags at 2 and returns false.
        if (bit == 0)
            ok = false;
        Flags |= bit;
    }
    return ok;
}

std::wstring Mpeg1AudioCodecParameters::GetDecriptionString() const {
    std::wstring text = L"MPEG " + Mpeg1AudioVersionToName(Version) + L" Layer" +
        std::to_wstring(unsigned(Layer)) + L" " + std::to_wstring(BitRate) + L"Kbps " + Mpeg1AudioModeToName(Mode);
    text += PaddingBytes != 0 ? L" padding " + std::to_wstring(PaddingBytes) : std::wstring(L" no padding");
    text += Emphasis != Mpeg1AudioEmphasis::None ? L" emphasis " + Mpeg1AudioEmphasisToName(Emphasis)
                                                 : std::wstring(L" no emphasis");
    // All 16 bits are visited here, unlike in GetToJson, so a bit without a name still opens the
    // bracket but adds only a space.
    if (Flags != 0) {
        text += L" flags[ ";
        for (unsigned bit = 0; bit < 16; ++bit)
            if (Flags & (1u << bit))
                text += Mpeg1AudioFmtFlagToName(uint16_t(1u << bit)) + L" ";
        text += L"]";
    }
    return text;
}

// Each concrete class makes its own copy, since copying through a shared base would lose the class
// and with it the conversion operator that identifies the record.
std::shared_ptr<CodecParameters> Mp2AudioCodecParameters::Clone() const {
    return std::make_shared<Mp2AudioCodecParameters>(*this);
}

std::shared_ptr<CodecParameters> Mp3AudioCodecParameters::Clone() const {
    return std::make_shared<Mp3AudioCodecParameters>(*this);
}

}  // namespace media
