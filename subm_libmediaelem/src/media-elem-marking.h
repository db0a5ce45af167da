#pragma once

// The marking of a playlist element: how its media file sounds when it plays. It holds the file's
// sample rate and length, the marks that cut and time the element, the fade curves, a common
// gain, the quiet end of the fades, loudness data and an optional gain envelope.
//
// Times are seconds. The fields hold lengths and offsets: roll-in from the start of the file,
// roll-out back from its end, fade-in from the roll-in, fade-out back from the roll-out, intro
// marks each from the previous one (the first from the roll-in), outro and start-next back from
// the roll-out, start-this from the roll-in. The marks array (MediaElemMarkingId order) holds
// positions instead, each in its own origin: from the start of the file for RollIn, FadeIn,
// Intro*, StartThis; back from the end of the file for RollOut, FadeOut, Outro, StartNext.
// "Normalising" converts fields to marks, bounds the marks by the file length and converts back.
//
// The element, the source that plays it and the player share one marking. It has no lock: a
// caller that changes it while it plays keeps those changes apart from the pulls.

#include <array>
#include <cstdint>
#include <memory>

#include "media-elem-types.h"

namespace JSON {
class Value;
}

namespace media::impl {
class ElemJsonOut;
}

namespace media {

class AudioBuffer;
class IDbMediaElemLoader;
class MediaBuffer;
class RubberGainList;

enum class MediaElemMarkingId : uint32_t {
    RollIn = 0,
    RollOut = 1,
    FadeIn = 2,
    FadeOut = 3,
    Intro = 4,
    Intro2 = 5,
    Intro3 = 6,
    Outro = 7,
    StartThis = 8,
    StartNext = 9,
};

inline constexpr size_t kMediaElemMarkCount = 10;
using MediaElemMarksArr = std::array<double, kMediaElemMarkCount>;

class IMediaElemMarking {
public:
    virtual ~IMediaElemMarking() = default;

    // Every time, the rate and the loudness data 0, gains 1.0, both fade types None, no envelope.
    virtual void ResetMarking() = 0;

    virtual unsigned GetFreq() const = 0;
    virtual double GetSourceDuration() const = 0;
    // The playing length: source duration - roll-in - roll-out, at least 0.
    virtual double GetDuration() const = 0;
    virtual double GetRollIn() const = 0;
    virtual double GetRollOut() const = 0;
    virtual double GetFadeIn() const = 0;
    virtual double GetFadeOut() const = 0;
    virtual double GetStartThis() const = 0;
    virtual double GetStartNext() const = 0;
    virtual double GetOutro() const = 0;
    virtual FadeType GetFadeInType() const = 0;
    virtual FadeType GetFadeOutType() const = 0;
    virtual double GetCommonGain() const = 0;
    virtual double GetCommonGainDB() const = 0;
    virtual double GetFadesLeastGain() const = 0;
    virtual double GetFadesLeastGainDB() const = 0;
    virtual std::shared_ptr<RubberGainList> GetRubberGainList() const = 0;

    // Each stores its field as given.
    virtual void SetFreq(unsigned rate) = 0;
    virtual void SetSourceDuration(double seconds) = 0;
    virtual void SetRollIn(double seconds) = 0;
    virtual void SetRollOut(double seconds) = 0;
    virtual void SetFadeIn(double seconds) = 0;
    virtual void SetFadeOut(double seconds) = 0;
    virtual void SetStartThis(double seconds) = 0;
    virtual void SetStartNext(double seconds) = 0;
    virtual void SetFadeInType(FadeType type) = 0;
    virtual void SetFadeOutType(FadeType type) = 0;
    virtual void SetCommonGain(double gain) = 0;
    virtual void SetCommonGainDB(double db) = 0;
    virtual void SetFadesLeastGain(double gain) = 0;
    virtual void SetFadesLeastGainDB(double db) = 0;
    // Shares the list; null removes the envelope.
    virtual void SetRubberGainList(std::shared_ptr<RubberGainList> list) = 0;

    // Multiplies floating-point PCM audio, whose position is still in the file's time, by the
    // common gain, the fades and the envelope; other audio stays as it is. Real-time safe: no
    // allocation, no lock.
    virtual void ApplyFadesRubberGain(MediaBuffer& buffer) const = 0;
    virtual void ApplyFadesRubberGain(AudioBuffer& buffer) const = 0;

    // Writes "Freq", "SmplRealSize", "GAIN_LIST" (with an envelope) and the marks of "FONO_INFO"
    // into the element's object, without clearing it; marks as sample counts.
    virtual void GetToJson(JSON::Value& element) const = 0;
    // The same into the element model's text writer.
    virtual void GetToJson(impl::ElemJsonOut element) const = 0;
    // Reads the element's object (reset first). True without "FONO_INFO"; false when it is no
    // object, when "Freq" is missing or 0, or when the envelope's points are no array. A "ge"
    // entry that is not a string throws JSON::Exception.
    virtual bool SetFromJson(const JSON::Value& element) = 0;
    virtual void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) = 0;

    // The mark moves by the difference between the wanted and the current duration.
    virtual void SetMarkDuration(MediaElemMarkingId id, double seconds) = 0;
    // Distance of an intro mark from the roll-in (0: not set), the length of a fade, the roll-in
    // or roll-out itself, the start offsets as stored.
    virtual double GetMarkDuration(MediaElemMarkingId id) const = 0;
    // Moves a mark to seconds from the start of the file; marks on it follow.
    virtual void SetMarkFromStart(MediaElemMarkingId id, double seconds) = 0;
    virtual void SetMarkFromRollIn(MediaElemMarkingId id, double seconds) = 0;
    // Every mark as seconds from the start of the file (normalising first).
    virtual double GetMarkFromStart(MediaElemMarkingId id) const = 0;
    virtual double GetMarkFromRollIn(MediaElemMarkingId id) const = 0;

    // A new marking owned by the caller, with its own copy of the envelope.
    virtual IMediaElemMarking* Clone() const = 0;
};

// A new marking in the reset state.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject();
// A new marking read from the element's object; null when reading fails.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject(const JSON::Value& element);

}  // namespace media
