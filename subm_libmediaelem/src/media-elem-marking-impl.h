#pragma once

// Internal: the marking's implementation class, with the marks-array operations that the
// interface does not carry.

#include <memory>

#include "_libmediaelem-init.h"
#include "media-elem-marking.h"

namespace media {

class MediaElemMarking : public IMediaElemMarking, private impl::LibraryInitTerm {
public:
    MediaElemMarking() = default;
    MediaElemMarking(const MediaElemMarking& other);
    MediaElemMarking& operator=(const MediaElemMarking&) = delete;

    void ResetMarking() override;

    unsigned GetFreq() const override { return _freq; }
    double GetSourceDuration() const override { return _sourceDuration; }
    double GetDuration() const override;
    double GetRollIn() const override { return _t.rollIn; }
    double GetRollOut() const override { return _t.rollOut; }
    double GetFadeIn() const override { return _t.fadeIn; }
    double GetFadeOut() const override { return _t.fadeOut; }
    double GetStartThis() const override { return _t.startThis; }
    double GetStartNext() const override { return _t.startNext; }
    double GetOutro() const override { return _t.outro; }
    FadeType GetFadeInType() const override { return _fadeInType; }
    FadeType GetFadeOutType() const override { return _fadeOutType; }
    double GetCommonGain() const override { return _commonGain; }
    double GetCommonGainDB() const override;
    double GetFadesLeastGain() const override { return _fadesLeastGain; }
    double GetFadesLeastGainDB() const override;
    std::shared_ptr<RubberGainList> GetRubberGainList() const override { return _gainList; }

    void SetFreq(unsigned rate) override { _freq = rate; }
    void SetSourceDuration(double seconds) override { _sourceDuration = seconds; }
    void SetRollIn(double seconds) override { _t.rollIn = seconds; }
    void SetRollOut(double seconds) override { _t.rollOut = seconds; }
    void SetFadeIn(double seconds) override { _t.fadeIn = seconds; }
    void SetFadeOut(double seconds) override { _t.fadeOut = seconds; }
    void SetStartThis(double seconds) override { _t.startThis = seconds; }
    void SetStartNext(double seconds) override { _t.startNext = seconds; }
    void SetFadeInType(FadeType type) override { _fadeInType = type; }
    void SetFadeOutType(FadeType type) override { _fadeOutType = type; }
    void SetCommonGain(double gain) override { _commonGain = gain; }
    void SetCommonGainDB(double db) override;
    void SetFadesLeastGain(double gain) override { _fadesLeastGain = gain; }
    void SetFadesLeastGainDB(double db) override;
    void SetRubberGainList(std::shared_ptr<RubberGainList> list) override { _gainList = std::move(list); }

    void ApplyFadesRubberGain(MediaBuffer& buffer) const override;
    void ApplyFadesRubberGain(AudioBuffer& buffer) const override;

    void GetToJson(JSON::Value& element) const override;
    void GetToJson(impl::ElemJsonOut element) const override;
    bool SetFromJson(const JSON::Value& element) override;
    void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) override;

    void SetMarkDuration(MediaElemMarkingId id, double seconds) override;
    double GetMarkDuration(MediaElemMarkingId id) const override;
    void SetMarkFromStart(MediaElemMarkingId id, double seconds) override;
    void SetMarkFromRollIn(MediaElemMarkingId id, double seconds) override;
    double GetMarkFromStart(MediaElemMarkingId id) const override;
    double GetMarkFromRollIn(MediaElemMarkingId id) const override;

    IMediaElemMarking* Clone() const override;

    // Fields to marks; normalising the object first when asked.
    void GetMarksArr(MediaElemMarksArr& marks, bool normalize);
    // Marks to fields; bounding the caller's array first when asked.
    void SetMarksArr(MediaElemMarksArr& marks, bool check);
    // Bounds the marks by the source duration, in place; nothing without a duration.
    void CheckMarks(MediaElemMarksArr& marks) const;
    // Fields to marks (normalising first when asked), bound (twice when asked), back to fields.
    void CheckMarks(bool normalizeFirst, bool twice);
    // The distances (see GetMarkDuration); normalises first unless the source duration is 0.
    void GetMarksDurationArr(MediaElemMarksArr& durations);
    double GetMark(MediaElemMarkingId id, bool normalize);
    // x is the mark's position in its own origin.
    void SetMark(MediaElemMarkingId id, double x, bool normalize);

private:
    // The writer behind both forms of GetToJson.
    template <class Json>
    void _WriteJson(Json& element) const;

    // The lengths and offsets that the marks are made of.
    struct Times {
        double rollIn = 0.0;
        double rollOut = 0.0;
        double fadeIn = 0.0;
        double fadeOut = 0.0;
        double startThis = 0.0;
        double startNext = 0.0;
        double intro = 0.0;
        double intro2 = 0.0;
        double intro3 = 0.0;
        double outro = 0.0;
    };

    static MediaElemMarksArr _TimesToMarks(const Times& times);
    static void _MarksToTimes(const MediaElemMarksArr& marks, Times& times);
    static void _CheckMarks(MediaElemMarksArr& marks, double sourceDuration);
    // Fields to marks, bounded, back to fields.
    static void _Normalize(Times& times, double sourceDuration);
    static MediaElemMarksArr _Durations(const Times& times);
    // The times normalised, without changing this object: the const reads run on the player's
    // thread while the playing source reads the same marking on the output thread.
    Times _NormalizedTimes() const;

    unsigned _freq = 0;
    double _sourceDuration = 0.0;
    Times _t;
    double _loudness = 0.0;
    double _maxLevel = 0.0;
    bool _maxLevelOk = false;
    double _commonGain = 1.0;
    double _fadesLeastGain = 1.0;
    FadeType _fadeInType = FadeType::None;
    FadeType _fadeOutType = FadeType::None;
    std::shared_ptr<RubberGainList> _gainList;
};

}  // namespace media
