/*
 * Keeps FFmpeg stream descriptions inside codec-parameter records and carries them to and from
 * JSON. The data parts own the AVCodecParameters, and setting one, directly or from JSON, also
 * refreshes the numbers copied out of it through the derived class. The records on top add cloning
 * and choose how deep in the JSON the description sits. The bit rate is held twice, in the
 * description and beside it, and the two may differ after SetBitRate, which the JSON writer takes
 * into account.
 */
#include "lavx-codec-parameters.h"

#include <cinttypes>
#include <cwchar>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "_libmediaelem-init.h"
#include "audio-format-lavx.h"
#include "avcodecparameters-helpers.h"
#include "json/json_value.h"
#include "text/text_conv.h"
#include "video-format-lavx.h"

namespace media {

namespace {

const impl::LibraryInitTerm lavx_codec_parameters_library_holder;

// A private copy of pars, or null when there is none or it cannot be made.
AVCodecParameters* LavxCopyCodecParameters(const AVCodecParameters* pars) {
    if (!pars)
        return nullptr;
    AVCodecParameters* copy = avcodec_parameters_alloc();
    // avcodec_parameters_free also sets copy to null, so a failed copy falls through to the return
    // below as null and no half-filled description gets out.
    if (copy && avcodec_parameters_copy(copy, pars) < 0)
        avcodec_parameters_free(&copy);
    return copy;
}

// Members of an object; a value of any other kind has none (a holder written without a
// description leaves "data" null, and must read back).
const JSON::Value* LavxFindMember(const JSON::Value& value, std::wstring_view key) {
    return value.Type() == JSON::ObjectType_Object ? value.Find(key) : nullptr;
}

}  // namespace

// ---- data parts

template <class Derived>
LavxCodecParametersDataT<Derived>::LavxCodecParametersDataT(const LavxCodecParametersDataT& other)
    : _avCodecPars(LavxCopyCodecParameters(other._avCodecPars)), _bitRate(other._bitRate) {}

template <class Derived>
LavxCodecParametersDataT<Derived>& LavxCodecParametersDataT<Derived>::operator=(
    const LavxCodecParametersDataT& other) {
    if (this != &other) {
        // The copy is made before the old description is released. If it fails, this object ends
        // up without a description but still takes over the bit rate. Profile and level are
        // assigned by the video class's own implicit operator.
        AVCodecParameters* copy = LavxCopyCodecParameters(other._avCodecPars);
        avcodec_parameters_free(&_avCodecPars);
        _avCodecPars = copy;
        _bitRate = other._bitRate;
    }
    return *this;
}

template <class Derived>
LavxCodecParametersDataT<Derived>::~LavxCodecParametersDataT() {
    avcodec_parameters_free(&_avCodecPars);
}

template <class Derived>
void LavxCodecParametersDataT<Derived>::SetAvCodecParameters(const AVCodecParameters* pars) {
    // Copying before freeing lets pars point at the description held here, as returned by
    // GetAvCodecParameters.
    AVCodecParameters* copy = LavxCopyCodecParameters(pars);
    avcodec_parameters_free(&_avCodecPars);
    _avCodecPars = copy;
    // Does nothing when no description is held, so after a null pars or a failed copy the earlier
    // bit rate, profile and level remain.
    _Self().SetCommonFieldsFromAvCodecPars();
}

template <class Derived>
void LavxCodecParametersDataT<Derived>::FreeAvCodecParameters() {
    avcodec_parameters_free(&_avCodecPars);
}

template <class Derived>
void LavxCodecParametersDataT<Derived>::GetToJson(JSON::Value& value) const {
    // A bit rate set without a description (a stream's settings name only that) travels as a
    // description of FFmpeg's defaults carrying it, so that reading the JSON back restores it.
    const bool carryRate = _bitRate != 0 && (!_avCodecPars || _avCodecPars->bit_rate != static_cast<int64_t>(_bitRate));
    if (!_avCodecPars && !carryRate)
        return;
    AVCodecParameters* carrier = nullptr;
    // The rate goes into a temporary description, as this method must leave the held one
    // unchanged. With a held bit_rate of 0 and SetBitRate(128000), the JSON says 128000 while the
    // held description still says 0.
    if (carryRate) {
        carrier = _avCodecPars ? LavxCopyCodecParameters(_avCodecPars) : avcodec_parameters_alloc();
        if (carrier)
            carrier->bit_rate = static_cast<int64_t>(_bitRate);
    }
    // When the temporary cannot be allocated, the held description is written with its own rate,
    // or nothing is written if there is none.
    const AVCodecParameters* written = carrier ? carrier : _avCodecPars;
    // The member is created only here, so value stays untouched when there is nothing to write;
    // the nested records rely on that to detect the case.
    if (written)
        lavx::AVCodecParameters_GetToJson(value[L"lavc-codecpars"], *written, Derived::kVideoGroup,
                                          !Derived::kVideoGroup);
    avcodec_parameters_free(&carrier);
}

template <class Derived>
bool LavxCodecParametersDataT<Derived>::SetFromJson(const JSON::Value& value) {
    // Reading starts from fresh defaults, so fields absent from the JSON do not keep values of the
    // previous description.
    avcodec_parameters_free(&_avCodecPars);
    _avCodecPars = avcodec_parameters_alloc();
    if (!_avCodecPars)
        return false;
    bool ok = true;
    if (const JSON::Value* pars = LavxFindMember(value, L"lavc-codecpars"))
        ok = lavx::AVCodecParameters_SetFromJson(*_avCodecPars, *pars);
    // Runs even when the member is absent or was read with an error, so the copied numbers match
    // the new description. Without the member the bit rate becomes FFmpeg's default of 0.
    _Self().SetCommonFieldsFromAvCodecPars();
    return ok;
}

template <class Derived>
std::wstring LavxCodecParametersDataT<Derived>::GetDecriptionString() const {
    if (!_avCodecPars)
        return {};
    // The largest 64-bit value has 20 digits, so 32 characters hold it with its terminator.
    wchar_t rate[32];
    std::swprintf(rate, std::size(rate), L"%" PRIu64, _bitRate);
    return L"lavc:" + text::UTF8_UTF16(avcodec_get_name(_avCodecPars->codec_id)) + L"; bitrate=" +
           rate + _Self()._DescriptionTail();
}

void LavxAudioCodecParametersData::SetCommonFieldsFromAvCodecPars() {
    if (_avCodecPars)
        _bitRate = static_cast<uint64_t>(_avCodecPars->bit_rate);
}

void LavxVideoCodecParametersData::SetCommonFieldsFromAvCodecPars() {
    if (!_avCodecPars)
        return;
    _bitRate = static_cast<uint64_t>(_avCodecPars->bit_rate);
    _profile = _avCodecPars->profile;
    _level = _avCodecPars->level;
}

std::wstring LavxVideoCodecParametersData::_DescriptionTail() const {
    return L"; profile=" + std::to_wstring(_profile) + L"; level=" + std::to_wstring(_level);
}

// The member templates are defined in this source file, so other files can link to them only
// through these explicit instantiations.
template class LavxCodecParametersDataT<LavxAudioCodecParametersData>;
template class LavxCodecParametersDataT<LavxVideoCodecParametersData>;

// ---- records

template <class Self, class Data, bool kNested>
std::shared_ptr<CodecParameters> LavxCodecRecord<Self, Data, kNested>::Clone() const {
    // Self's copy constructor reaches the data part's, which duplicates the description, so the
    // clone can be changed or destroyed independently.
    return std::make_shared<Self>(static_cast<const Self&>(*this));
}

template <class Self, class Data, bool kNested>
void LavxCodecRecord<Self, Data, kNested>::GetToJson(JSON::Value& value) const {
    if constexpr (kNested) {
        // "data" is there also without a description, as null.
        JSON::Value& data = value[L"data"];
        Data::GetToJson(data);
        if (data.Type() == JSON::ObjectType_Undefined)
            data = JSON::LiteralValue_Null;
    } else
        Data::GetToJson(value);
}

template <class Self, class Data, bool kNested>
bool LavxCodecRecord<Self, Data, kNested>::SetFromJson(const JSON::Value& value) {
    if constexpr (kNested) {
        // A missing "data" leaves the record as it was and counts as success. A null "data" is
        // passed on: it has no members, so the record ends up with FFmpeg's default description.
        const JSON::Value* data = LavxFindMember(value, L"data");
        return data ? Data::SetFromJson(*data) : true;
    } else {
        return Data::SetFromJson(value);
    }
}

// The last argument fixes the JSON layout: true gives {"data": {"lavc-codecpars": ...}}, false
// gives {"lavc-codecpars": ...}. Changing it makes JSON written earlier read back without its
// description. A new record class needs a line here too.
template class LavxCodecRecord<LavxAudioCodecParameters, LavxAudioCodecParametersData, true>;
template class LavxCodecRecord<AacAudioCodecParameters, AacAudioCodecParametersData, false>;
template class LavxCodecRecord<AC3AudioCodecParameters, AC3AudioCodecParametersData, false>;
template class LavxCodecRecord<LavxVideoCodecParameters, LavxVideoCodecParametersData, true>;
template class LavxCodecRecord<Mpeg2VideoCodecParameters, Mpeg2VideoCodecParametersData, false>;
template class LavxCodecRecord<Mpeg4VideoCodecParameters, Mpeg4VideoCodecParametersData, false>;
template class LavxCodecRecord<H264VideoCodecParameters, H264VideoCodecParametersData, false>;
template class LavxCodecRecord<H265VideoCodecParameters, H265VideoCodecParametersData, false>;

}  // namespace media
