#pragma once

// FFmpeg's own description of a stream (AVCodecParameters) kept as a codec-parameter record, for
// codecs that the media library does not describe itself: a decoder or remuxer can then be set
// up from the format alone. Each data part owns a private copy of the description; no two
// holders ever share one. FFmpeg's headers stay out of here.

#include <cstdint>
#include <memory>
#include <string>

#include "codec-parameters.h"

struct AVCodecParameters;

namespace media {

// What the audio and video data parts share; Derived adds the numbers it copies out of the
// description (SetCommonFieldsFromAvCodecPars) and says which groups its JSON carries.
template <class Derived>
class LavxCodecParametersDataT {
public:
    LavxCodecParametersDataT() = default;
    // The copy gets a description of its own, or none when the source has none.
    LavxCodecParametersDataT(const LavxCodecParametersDataT& other);
    LavxCodecParametersDataT& operator=(const LavxCodecParametersDataT& other);
    ~LavxCodecParametersDataT();

    // Replaces the held description by a copy of pars (null: none) and refreshes the copied
    // numbers. A failed allocation leaves the data part without a description.
    void SetAvCodecParameters(const AVCodecParameters* pars);
    // Releases the description; the copied numbers stay.
    void FreeAvCodecParameters();
    void DefaultSetup() { FreeAvCodecParameters(); }

    // With a description, writes it as the member "lavc-codecpars" of value; a bit rate set
    // without one is written as FFmpeg's default description carrying that rate; else nothing.
    void GetToJson(JSON::Value& value) const;
    // Replaces the description by FFmpeg's defaults and reads "lavc-codecpars" into them when
    // present. False when that member's extradata is malformed or cannot be allocated, or when
    // no description can be allocated. A member of the wrong JSON type throws JSON::Exception.
    bool SetFromJson(const JSON::Value& value);
    // "lavc:<codec name>; bitrate=<n>" (video adds profile and level); empty without one.
    std::wstring GetDecriptionString() const;

    const AVCodecParameters* GetAvCodecParameters() const { return _avCodecPars; }
    uint64_t GetBitRate() const { return _bitRate; }
    // For a record made without a description (a stream's settings name only the bit rate); a
    // description attached later brings its own.
    void SetBitRate(uint64_t bitRate) { _bitRate = bitRate; }

protected:
    AVCodecParameters* _avCodecPars = nullptr;
    uint64_t _bitRate = 0;

private:
    Derived& _Self() { return static_cast<Derived&>(*this); }
    const Derived& _Self() const { return static_cast<const Derived&>(*this); }
};

class LavxAudioCodecParametersData : public LavxCodecParametersDataT<LavxAudioCodecParametersData> {
public:
    static constexpr bool kVideoGroup = false;
    // Copies bit_rate out of the held description, if any.
    void SetCommonFieldsFromAvCodecPars();
    std::wstring _DescriptionTail() const { return {}; }
};

class LavxVideoCodecParametersData : public LavxCodecParametersDataT<LavxVideoCodecParametersData> {
public:
    static constexpr bool kVideoGroup = true;
    // Copies bit_rate, profile and level out of the held description, if any.
    void SetCommonFieldsFromAvCodecPars();
    std::wstring _DescriptionTail() const;

    int32_t GetProfile() const { return _profile; }
    int32_t GetLevel() const { return _level; }

private:
    int32_t _profile = 0;
    int32_t _level = 0;
};

// A record built on a data part. kNested puts the description one level deeper, inside the
// member "data" (the general holders); the codec-specific records write it in place.
template <class Self, class Data, bool kNested>
class LavxCodecRecord : public CodecParameters, public Data {
public:
    std::shared_ptr<CodecParameters> Clone() const override;
    void GetToJson(JSON::Value& value) const override;
    bool SetFromJson(const JSON::Value& value) override;
    std::wstring GetCodecParamsDecriptionString() const override { return Data::GetDecriptionString(); }
    operator Self*() override { return static_cast<Self*>(this); }
};

// A new record of class Record holding a copy of pars.
template <class Record>
std::unique_ptr<Record> MakeLavxCodecRecord(const AVCodecParameters& pars) {
    auto record = std::make_unique<Record>();
    record->SetAvCodecParameters(&pars);
    return record;
}

}  // namespace media
