#pragma once

// The gain envelope ("rubber band") of one playlist element: points of a linear gain at positions
// of the element's media file, in seconds from the start of the file (the time base of the
// element's marks), kept in ascending order of position. The list also carries a fade type and
// two limits in dB; they are data for the editors that made the envelope: nothing here clamps a
// gain, and the marking applies the envelope as straight lines in linear gain.
//
// Two JSON forms: the compact one that element JSON carries ("GainType", "DbMin", "DbMax" and
// "ge", one hexadecimal string per point with the position in samples of the element's rate),
// and a point-object form ("MinGainDb", "MaxGainDb", "Points") that nothing in the service
// writes. A plain value object, used by one thread at a time.

#include <cstddef>
#include <vector>

#include "media-elem-types.h"

namespace JSON {
class Value;
}

namespace media::impl {
class ElemJsonOut;
}

namespace media {

struct GainPoint {
    // Seconds from the start of the media file.
    double position = 0.0;
    // Linear factor.
    double gain = 1.0;
    FadeType type = FadeType::Linear;
};

class RubberGainList {
public:
    static constexpr double kDefaultMinGainDb = -18.0;
    static constexpr double kDefaultMaxGainDb = 6.0;

    RubberGainList() = default;
    RubberGainList(const RubberGainList&) = default;
    RubberGainList& operator=(const RubberGainList&) = default;

    // No points, fade type DBLinear, limits back to -18 and +6 dB.
    void Clear();
    // A new list owned by the caller.
    RubberGainList* Clone() const;

    FadeType GetFadeType() const { return _fadeType; }
    void SetFadeType(FadeType type) { _fadeType = type; }
    double GetMinGainLimit() const { return _minGainDb; }
    void SetMinGainLimit(double db) { _minGainDb = db; }
    double GetMaxGainLimit() const { return _maxGainDb; }
    void SetMaxGainLimit(double db) { _maxGainDb = db; }

    size_t GetNumPoints() const { return _points.size(); }
    // The point, or a placeholder (position 0, gain 0, DBLinear) for an index past the end.
    const GainPoint& GetPoint(size_t index) const;
    const std::vector<GainPoint>& GetPoints() const { return _points; }

    // After every point at the same position.
    void AddPoint(double position, double gain, FadeType type);
    // An index past the end does nothing.
    void DelPoint(size_t index);

    // The compact form at the element's sample rate; clears json first.
    void GetToJson(JSON::Value& json, unsigned sampleRate) const;
    // The same into the element model's text writer.
    void GetToJson(impl::ElemJsonOut json, unsigned sampleRate) const;
    // Replaces the content with the compact form. False when "ge" is present but no array (the
    // fade type and limits read by then stay). A "ge" entry that is not a string throws
    // JSON::Exception; a string of the wrong length is skipped.
    bool SetFromJson(const JSON::Value& json, unsigned sampleRate);
    // Replaces the content with the point-object form; false when "Points" is present but no
    // array.
    bool SetFromJson(const JSON::Value& json);

    // Sorts by ascending position; the order among equal positions is not kept.
    void _SortPoints();

private:
    // The compact form into a tree or the text writer.
    template <class Json>
    void _WriteJson(Json& json, unsigned sampleRate) const;

    std::vector<GainPoint> _points;
    FadeType _fadeType = FadeType::DBLinear;
    double _minGainDb = kDefaultMinGainDb;
    double _maxGainDb = kDefaultMaxGainDb;
};

}  // namespace media
