/*
 * Keeps the playback marking of a media element and converts it between three shapes: fields in
 * seconds, an array of mark positions, and stored sample counts in JSON or a database. An edit
 * takes the fields in _t through _TimesToMarks to positions, lets _CheckMarks bound them by the
 * source duration and returns through _MarksToTimes. Non-const accessors may write the normalised
 * times back into _t, while const ones work on the copy from _NormalizedTimes. Both loaders reset
 * the marking first and need a usable sample rate before they fill in a time, because each stored
 * count is divided by it.
 */
#include <algorithm>

#include "db-media-elem-loader.h"
#include "elem-json-read.h"
#include "elem-json-write.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"
#include "marks-sample-count.h"
#include "media-elem-marking-impl.h"
#include "rubber-gain-list.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_elem_marking_library_holder;

// Both loaders give the fades this quiet end.
constexpr double kMarkingLoadedFadesLeastGainDb = -30.0;

// There is no range check here. Callers first reject ids above StartNext, because the result
// indexes the ten-entry marks array.
constexpr size_t MarkingIndex(MediaElemMarkingId id) {
    return static_cast<size_t>(id);
}

// These four marks count back from the end of the file, so a larger value lies earlier.
// SetMarkFromStart and GetMarkFromStart use the answer to choose between a position and the source
// duration minus that position. A new mark measured from the end has to be listed here too.
bool MarkingIsFromEnd(MediaElemMarkingId id) {
    switch (id) {
        case MediaElemMarkingId::RollOut:
        case MediaElemMarkingId::FadeOut:
        case MediaElemMarkingId::Outro:
        case MediaElemMarkingId::StartNext:
            return true;
        default:
            return false;
    }
}

// The fade types as the stored forms number them: the type minus one. Peers write None as the
// unsigned form of -1, which reads as None like every other number; only a member that is no
// integer, or a number of neither form, reads as Linear.
FadeType MarkingTypeFromNumber(long number) {
    // Stored 0 and 1 become Linear and DBLinear, which undoes the subtraction of one in
    // _WriteJson.
    if (number == 0)
        return FadeType::Linear;
    if (number == 1)
        return FadeType::DBLinear;
    // Accepts None in both its forms, -1 and 4294967295, and the remaining 32-bit signed numbers,
    // such as 7. A number such as 5000000000 fits neither form and falls through to Linear.
    if (number == long(UINT32_MAX) || (number >= INT32_MIN && number <= INT32_MAX))
        return FadeType::None;
    return FadeType::Linear;
}

// Absent or no integer reads as 0, which is Linear.
FadeType MarkingReadType(const JSON::Value* member) {
    return MarkingTypeFromNumber(impl::ElemJsonTryAs<long>(member, 0L));
}

long MarkingReadSamples(const JSON::Value* member) {
    return impl::ElemJsonTryAs<long>(member, 0L);
}

// The members the marking reads from the element's "FONO_INFO" object.
constexpr auto kMarkingFonoKeys =
    impl::ElemJsonKeyTable(L"FadeIn", L"FadeInType", L"FadeOut", L"FadeOutType", L"Gain", L"Intro", L"Intro2",
                           L"Intro3", L"Loudness", L"MaxLvl", L"MaxLvlOk", L"Outro", L"RollIn", L"RollOut",
                           L"StartNext", L"StartThis");

long MarkingToSamples(double seconds, unsigned rate) {
    return static_cast<long>(impl::MarkSecondsToSamples(seconds, rate));
}

}  // namespace

// Written out by hand because the envelope must be cloned: a defaulted copy would share the gain
// list, and an edit in one marking would then show in the other. A new field has to be added to
// this list as well, or copies and Clone lose its value.
MediaElemMarking::MediaElemMarking(const MediaElemMarking& other)
    : IMediaElemMarking(other),
      impl::LibraryInitTerm(other),
      _freq(other._freq),
      _sourceDuration(other._sourceDuration),
      _t(other._t),
      _loudness(other._loudness),
      _maxLevel(other._maxLevel),
      _maxLevelOk(other._maxLevelOk),
      _commonGain(other._commonGain),
      _fadesLeastGain(other._fadesLeastGain),
      _fadeInType(other._fadeInType),
      _fadeOutType(other._fadeOutType),
      _gainList(other._gainList ? std::shared_ptr<RubberGainList>(other._gainList->Clone()) : nullptr) {}

// Gains go to 1.0, which is 0 dB, so a reset marking leaves the level as it is. Both loaders call
// this first, so a load that stops early leaves these defaults and not a mix with older values.
// The envelope is only released here; another holder of the same list keeps it.
void MediaElemMarking::ResetMarking() {
    _freq = 0;
    _sourceDuration = 0.0;
    _t = Times{};
    _loudness = 0.0;
    _maxLevel = 0.0;
    _maxLevelOk = false;
    _commonGain = 1.0;
    _fadesLeastGain = 1.0;
    _fadeInType = FadeType::None;
    _fadeOutType = FadeType::None;
    _gainList.reset();
}

// Works on the fields as stored, without normalising them. A 180 s source with roll-in 2 and
// roll-out 3 plays 175 s; if the two cuts together exceed the source, the negative result becomes
// 0.
double MediaElemMarking::GetDuration() const {
    return std::max(_sourceDuration - _t.rollIn - _t.rollOut, 0.0);
}

double MediaElemMarking::GetCommonGainDB() const {
    return dsp::ValueToDb(_commonGain);
}

double MediaElemMarking::GetFadesLeastGainDB() const {
    return dsp::ValueToDb(_fadesLeastGain);
}

// The field holds a linear factor. Decibels exist only at the interface and in the stored forms,
// so the code that applies the gain can multiply directly.
void MediaElemMarking::SetCommonGainDB(double db) {
    _commonGain = dsp::DbToValue(db);
}

void MediaElemMarking::SetFadesLeastGainDB(double db) {
    _fadesLeastGain = dsp::DbToValue(db);
}

IMediaElemMarking* MediaElemMarking::Clone() const {
    return new MediaElemMarking(*this);
}

// ---- marks

MediaElemMarksArr MediaElemMarking::_TimesToMarks(const Times& t) {
    // Turns relative lengths into positions. With roll-in 2, fade-in 3, intro 10 and intro2 5, the
    // marks are RollIn 2, FadeIn 5, Intro 12 and Intro2 17. A negative length collapses onto the
    // mark it is measured from. StartThis and StartNext are not clamped, since their offsets may
    // be negative.
    MediaElemMarksArr a{};
    a[0] = std::max(t.rollIn, 0.0);
    a[2] = std::max(t.rollIn + t.fadeIn, t.rollIn);
    a[8] = t.rollIn + t.startThis;
    const double i1 = t.rollIn + t.intro;
    const double i2 = i1 + t.intro2;
    const double i3 = i2 + t.intro3;
    a[4] = std::max(i1, t.rollIn);
    a[5] = std::max(i2, i1);
    a[6] = std::max(i3, i2);
    // From here positions count back from the end of the file: roll-out 3 and fade-out 4 give
    // FadeOut 7, which is 173 s from the start of a 180 s file.
    a[1] = std::max(t.rollOut, 0.0);
    a[3] = std::max(t.rollOut + t.fadeOut, t.rollOut);
    a[9] = t.rollOut + t.startNext;
    a[7] = std::max(t.rollOut + t.outro, t.rollOut);
    return a;
}

void MediaElemMarking::_MarksToTimes(const MediaElemMarksArr& a, Times& t) {
    // The inverse of _TimesToMarks. Roll-in, and further down roll-out, must be set before the
    // lengths that subtract them. An intro mark that lies before its predecessor gets length 0,
    // which places it on that predecessor: with roll-in 2, Intro 20 and Intro2 17 give intro 18
    // and intro2 0.
    t.rollIn = std::max(a[0], 0.0);
    t.fadeIn = std::max(a[2] - t.rollIn, 0.0);
    t.startThis = a[8] - t.rollIn;
    t.intro = std::max(a[4] - t.rollIn, 0.0);
    t.intro2 = std::max(a[5] - t.rollIn - t.intro, 0.0);
    t.intro3 = std::max(a[6] - t.rollIn - t.intro - t.intro2, 0.0);
    t.rollOut = std::max(a[1], 0.0);
    t.fadeOut = std::max(a[3] - t.rollOut, 0.0);
    t.startNext = a[9] - t.rollOut;
    t.outro = std::max(a[7] - t.rollOut, 0.0);
}

// Bounds the marks in a fixed order in which earlier results limit later ones, so RollIn wins over
// RollOut and FadeIn over FadeOut. StartThis and StartNext are left alone. A duration of 0 means
// the length is not known, and the marks stay as they are.
void MediaElemMarking::_CheckMarks(MediaElemMarksArr& a, double d) {
    if (d == 0.0)
        return;
    // The two cuts may meet but not cross: with d 10, RollIn 4 and RollOut 8, RollOut is reduced
    // to 6 and nothing is left to play.
    a[0] = std::max(std::min(a[0], d), 0.0);
    a[1] = std::max(std::min(a[1], d - a[0]), 0.0);
    // A fade-in ends no later than the roll-out point, and the fade-out then gets only what the
    // fade-in leaves. The lower bound is applied last, so a fade mark does not fall outside its
    // own cut.
    a[2] = std::max(std::min(a[2], d - a[1]), a[0]);
    a[3] = std::max(std::min(a[3], d - a[2]), a[1]);
    a[7] = std::max(std::min(a[7], d - a[0]), a[1]);
    // Intro marks stay between the roll-in and the outro: with d 180 and Outro 20, an intro at 170
    // moves to 160. The loop does not order the three among themselves; _MarksToTimes does that
    // when it clamps their lengths. It has to run after Outro has been bounded.
    for (size_t i = 4; i <= 6; ++i)
        a[i] = std::max(std::min(a[i], d - a[7]), a[0]);
}

// Even with d 0, where _CheckMarks does nothing, the round trip still raises negative lengths and
// cuts to 0.
void MediaElemMarking::_Normalize(Times& t, double d) {
    MediaElemMarksArr a = _TimesToMarks(t);
    _CheckMarks(a, d);
    _MarksToTimes(a, t);
}

// Intro lengths add up here, unlike in the fields: intro 10 and intro2 5 give 10 and 15. An intro2
// or intro3 field of exactly 0 counts as not set and gives 0, not the sum of the marks before it.
MediaElemMarksArr MediaElemMarking::_Durations(const Times& t) {
    MediaElemMarksArr d{};
    d[0] = std::max(t.rollIn, 0.0);
    d[1] = std::max(t.rollOut, 0.0);
    d[2] = std::max(t.fadeIn, 0.0);
    d[3] = std::max(t.fadeOut, 0.0);
    d[4] = std::max(t.intro, 0.0);
    d[5] = t.intro2 == 0.0 ? 0.0 : std::max(t.intro + t.intro2, 0.0);
    d[6] = t.intro3 == 0.0 ? 0.0 : std::max(t.intro + t.intro2 + t.intro3, 0.0);
    d[7] = std::max(t.outro, 0.0);
    d[8] = t.startThis;
    d[9] = t.startNext;
    return d;
}

// Normalises a copy, so that const getters can answer with bounded values and leave _t unchanged.
MediaElemMarking::Times MediaElemMarking::_NormalizedTimes() const {
    Times t = _t;
    _Normalize(t, _sourceDuration);
    return t;
}

// With normalize set, this getter rewrites the stored times, which is why it is not const.
void MediaElemMarking::GetMarksArr(MediaElemMarksArr& marks, bool normalize) {
    if (normalize)
        _Normalize(_t, _sourceDuration);
    marks = _TimesToMarks(_t);
}

// With check set, the caller's array is bounded in place, so afterwards it shows the positions
// that were stored. Without it, _MarksToTimes still turns negative lengths into 0.
void MediaElemMarking::SetMarksArr(MediaElemMarksArr& marks, bool check) {
    if (check)
        _CheckMarks(marks, _sourceDuration);
    _MarksToTimes(marks, _t);
}

void MediaElemMarking::CheckMarks(MediaElemMarksArr& marks) const {
    _CheckMarks(marks, _sourceDuration);
}

// The fields are written only once, after the last pass; normalizeFirst also stores a normalised
// state before that, through GetMarksArr.
void MediaElemMarking::CheckMarks(bool normalizeFirst, bool twice) {
    MediaElemMarksArr a;
    GetMarksArr(a, normalizeFirst);
    _CheckMarks(a, _sourceDuration);
    if (twice)
        _CheckMarks(a, _sourceDuration);
    _MarksToTimes(a, _t);
}

// Normalising is stored in _t here, but only when the source duration is known.
void MediaElemMarking::GetMarksDurationArr(MediaElemMarksArr& durations) {
    if (_sourceDuration != 0.0)
        _Normalize(_t, _sourceDuration);
    durations = _Durations(_t);
}

// The result is in the mark's own origin, so RollOut, FadeOut, Outro and StartNext count back from
// the end. An id out of range gives 0.0.
double MediaElemMarking::GetMark(MediaElemMarkingId id, bool normalize) {
    MediaElemMarksArr a;
    GetMarksArr(a, normalize);
    return id <= MediaElemMarkingId::StartNext ? a[MarkingIndex(id)] : 0.0;
}

// Moves one mark to position x in its own origin while the others keep their positions, so
// relative lengths change. With RollIn 2 and FadeIn 5, moving RollIn to 4 leaves FadeIn at 5 and
// shortens the fade from 3 to 1. Marks lying on the moved one are the exception and travel with
// it. An id out of range changes nothing.
void MediaElemMarking::SetMark(MediaElemMarkingId id, double x, bool normalize) {
    if (id > MediaElemMarkingId::StartNext)
        return;
    MediaElemMarksArr a;
    GetMarksArr(a, normalize);
    // Marks that sit on the moved mark go with it; a start mark also when the move passes it.
    const auto follow = [&a, x](size_t i, double old) {
        // Exact comparison of doubles works because a zero length adds nothing to its base, so
        // both marks hold the same value.
        if (a[i] == old)
            a[i] = x;
    };
    const auto followOrPassed = [&a, x](size_t i, double old) {
        // With old 2 and the start mark at 3, a move to 5 passes it and takes it to 5, while a
        // move to 2.5 leaves it at 3. The last condition does the same for moves towards 0.
        if (a[i] == old || (old < a[i] && a[i] < x) || (x < a[i] && a[i] < old))
            a[i] = x;
    };
    const double old = a[MarkingIndex(id)];
    switch (id) {
        case MediaElemMarkingId::RollIn:
            for (size_t i : {2, 4, 5, 6})
                follow(i, old);
            followOrPassed(8, old);
            break;
        case MediaElemMarkingId::RollOut:
            follow(3, old);
            follow(7, old);
            followOrPassed(9, old);
            break;
        // Keeps unset intro marks unset. With roll-in 2 and Intro and Intro2 both at 12, moving
        // only Intro to 10 would leave intro2 with a length of 2, and it would then count as set.
        case MediaElemMarkingId::Intro:
            follow(5, old);
            follow(6, old);
            break;
        case MediaElemMarkingId::Intro2:
            follow(6, old);
            break;
        default:
            break;
    }
    a[MarkingIndex(id)] = x;
    // The wanted position is stored unchecked above, so this call brings it, and the marks that
    // followed it, back into the file.
    _CheckMarks(a, _sourceDuration);
    _MarksToTimes(a, _t);
}

// The same arithmetic serves both origins, since a longer duration means a larger array value in
// each. A fade-in of 3 ending at 5 that should last 4 moves to 6; a fade-out mark 7 s from the end
// with length 4 moves to 8 for length 5.
void MediaElemMarking::SetMarkDuration(MediaElemMarkingId id, double seconds) {
    if (id > MediaElemMarkingId::StartNext)
        return;
    const double current = GetMarkDuration(id);
    const MediaElemMarksArr a = _TimesToMarks(_t);
    SetMark(id, a[MarkingIndex(id)] + seconds - current, true);
}

double MediaElemMarking::GetMarkDuration(MediaElemMarkingId id) const {
    if (id > MediaElemMarkingId::StartNext)
        return 0.0;
    const Times t = _sourceDuration != 0.0 ? _NormalizedTimes() : _t;
    return _Durations(t)[MarkingIndex(id)];
}

// Converts to the mark's own origin before SetMark: in a 180 s file, FadeOut at 170 s from the
// start becomes 10 s from the end.
void MediaElemMarking::SetMarkFromStart(MediaElemMarkingId id, double seconds) {
    SetMark(id, MarkingIsFromEnd(id) ? _sourceDuration - seconds : seconds, true);
}

void MediaElemMarking::SetMarkFromRollIn(MediaElemMarkingId id, double seconds) {
    SetMarkFromStart(id, seconds + _t.rollIn);
}

double MediaElemMarking::GetMarkFromStart(MediaElemMarkingId id) const {
    if (id > MediaElemMarkingId::StartNext)
        return 0.0;
    const MediaElemMarksArr a = _TimesToMarks(_NormalizedTimes());
    const double mark = a[MarkingIndex(id)];
    return MarkingIsFromEnd(id) ? _sourceDuration - mark : mark;
}

// Gives 0 for RollIn and the playing length for RollOut: with 180 s, roll-in 2 and roll-out 3 that
// is 177 - 2 = 175.
double MediaElemMarking::GetMarkFromRollIn(MediaElemMarkingId id) const {
    return GetMarkFromStart(id) - _NormalizedTimes().rollIn;
}

// ---- stored forms

template <class Json>
void MediaElemMarking::_WriteJson(Json& element) const {
    // One body serves both the JSON value and the text writer, so the two outputs have the same
    // members. Times are written as sample counts at this rate: 2 s at 44100 is 88200.
    const unsigned rate = _freq;
    element[L"Freq"] = rate;
    element[L"SmplRealSize"] = static_cast<unsigned long>(std::max<int64_t>(
        impl::MarkSecondsToSamples(_sourceDuration, rate), 0));
    if (_gainList)
        _gainList->GetToJson(element[L"GAIN_LIST"], rate);
    // MediaElem puts its own members into this object before it calls the marking, so an existing
    // object must be kept. Only a member of another kind is cleared and made an object.
    auto&& fono = element[L"FONO_INFO"];
    if (fono.Type() != JSON::ObjectType_Object) {
        fono.Clear();
        fono.SetTypeObject();
    }
    // The unsigned subtraction wraps on purpose: None 0 becomes 4294967295, Linear 0 and DBLinear
    // 1. MarkingTypeFromNumber reads these back.
    const auto typeNumber = [](FadeType type) { return static_cast<unsigned int>(static_cast<uint32_t>(type) - 1u); };
    fono[L"FadeIn"] = MarkingToSamples(_t.fadeIn, rate);
    fono[L"FadeInType"] = typeNumber(_fadeInType);
    fono[L"FadeOut"] = MarkingToSamples(_t.fadeOut, rate);
    fono[L"FadeOutType"] = typeNumber(_fadeOutType);
    // Stored in decibels and converted back on loading. The quiet end of the fades is not written,
    // as the loaders set it to a constant.
    fono[L"Gain"] = dsp::ValueToDb(_commonGain);
    fono[L"Intro"] = MarkingToSamples(_t.intro, rate);
    fono[L"Intro2"] = MarkingToSamples(_t.intro2, rate);
    fono[L"Intro3"] = MarkingToSamples(_t.intro3, rate);
    fono[L"Outro"] = MarkingToSamples(_t.outro, rate);
    fono[L"Loudness"] = _loudness;
    fono[L"MaxLvl"] = _maxLevel;
    fono[L"MaxLvlOk"] = _maxLevelOk ? 1u : 0u;
    fono[L"RollIn"] = MarkingToSamples(_t.rollIn, rate);
    fono[L"RollOut"] = MarkingToSamples(_t.rollOut, rate);
    fono[L"StartThis"] = MarkingToSamples(_t.startThis, rate);
    fono[L"StartNext"] = MarkingToSamples(_t.startNext, rate);
}

void MediaElemMarking::GetToJson(JSON::Value& element) const { _WriteJson(element); }

void MediaElemMarking::GetToJson(impl::ElemJsonOut element) const { _WriteJson(element); }

// No time is assigned until the rate is known to be usable, so a false result up to that point
// leaves the marking in its reset state. Without a "FONO_INFO" member that reset state is itself a
// successful reading.
bool MediaElemMarking::SetFromJson(const JSON::Value& element) {
    ResetMarking();
    const JSON::Value* fono = element.FindEx(L"FONO_INFO").second;
    if (fono == nullptr)
        return true;
    if (fono->Type() != JSON::ObjectType_Object)
        return false;
    const unsigned rate = element.TryGet<unsigned int>(L"Freq", 0u);
    // A negative length is no length.
    const long size = std::max(element.TryGet<long>(L"SmplRealSize", 0L), 0L);
    const impl::ElemJsonFound members(*fono, kMarkingFonoKeys);
    const auto samples = [&members](size_t index) { return MarkingReadSamples(members[index]); };
    const long rollIn = samples(kMarkingFonoKeys(L"RollIn"));
    const long rollOut = samples(kMarkingFonoKeys(L"RollOut"));
    const long intro = samples(kMarkingFonoKeys(L"Intro"));
    const long intro2 = samples(kMarkingFonoKeys(L"Intro2"));
    const long intro3 = samples(kMarkingFonoKeys(L"Intro3"));
    const long outro = samples(kMarkingFonoKeys(L"Outro"));
    // Every time below is divided by the rate, so 0 has to stop here.
    if (rate == 0)
        return false;
    const double r = rate;
    _freq = rate;
    _sourceDuration = double(size) / r;
    _t.intro = double(intro) / r;
    _t.intro2 = double(intro2) / r;
    _t.intro3 = double(intro3) / r;
    _t.outro = double(outro) / r;
    // Only the two cuts are raised to 0 at once. The other marks are kept as stored and are
    // bounded when the marking is normalised.
    _t.rollIn = std::max(double(rollIn) / r, 0.0);
    _t.rollOut = std::max(double(rollOut) / r, 0.0);
    _t.fadeIn = double(samples(kMarkingFonoKeys(L"FadeIn"))) / r;
    _t.fadeOut = double(samples(kMarkingFonoKeys(L"FadeOut"))) / r;
    _t.startThis = double(samples(kMarkingFonoKeys(L"StartThis"))) / r;
    _t.startNext = double(samples(kMarkingFonoKeys(L"StartNext"))) / r;
    _fadeInType = MarkingReadType(members[kMarkingFonoKeys(L"FadeInType")]);
    _fadeOutType = MarkingReadType(members[kMarkingFonoKeys(L"FadeOutType")]);
    _commonGain = dsp::DbToValue(impl::ElemJsonTryAs<double>(members[kMarkingFonoKeys(L"Gain")], 0.0));
    _fadesLeastGain = dsp::DbToValue(kMarkingLoadedFadesLeastGainDb);
    _loudness = impl::ElemJsonTryAs<double>(members[kMarkingFonoKeys(L"Loudness")], 0.0);
    _maxLevel = impl::ElemJsonTryAs<double>(members[kMarkingFonoKeys(L"MaxLvl")], 0.0);
    _maxLevelOk = impl::ElemJsonTryAs<unsigned int>(members[kMarkingFonoKeys(L"MaxLvlOk")], 0u) != 0;
    _gainList.reset();
    // The envelope lies beside "FONO_INFO" in the element, not inside it. The list is kept even
    // when its reading reports failure, so a caller that ignores the result still holds whatever
    // was read.
    const JSON::Value* gains = element.FindEx(L"GAIN_LIST").second;
    if (gains == nullptr)
        return true;
    auto list = std::make_shared<RubberGainList>();
    const bool ok = list->SetFromJson(*gains, rate);
    _gainList = std::move(list);
    return ok;
}

// Reads the same data as SetFromJson under the database's own names. It reports no error: a null
// loader or an unusable rate just leaves the reset state. No envelope is read, so the marking has
// none afterwards.
void MediaElemMarking::SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    ResetMarking();
    if (!loader)
        return;
    IDbMediaElemLoader& db = *loader;
    const int32_t freq = db.GetInt("Freq", 0);
    const int32_t size = db.GetInt("SmplSize", 0);
    const int32_t start = db.GetInt("Ph_Start", 0);
    const int32_t stop = db.GetInt("Ph_Stop", 0);
    const int32_t intro = db.GetInt("Intro", 0);
    const int32_t intro2 = db.GetInt("Intro2", 0);
    const int32_t intro3 = db.GetInt("Intro3", 0);
    const int32_t outro = db.GetInt("Outro", 0);
    const int32_t fadeIn = db.GetInt("FadeIN", 0);
    const int32_t fadeOut = db.GetInt("FadeOUT", 0);
    const int32_t startNext = db.GetInt("StartNext", 0);
    const int32_t startThis = db.GetInt("StartThis", 0);
    // A negative rate is as unusable as none.
    if (freq <= 0)
        return;
    _freq = static_cast<unsigned>(freq);
    // A double divisor keeps the fractions: 66150 samples at 44100 are 1.5 s, where integer
    // division would give 1.
    const double r = _freq;
    _sourceDuration = size / r;
    _t.rollIn = std::max(start / r, 0.0);
    _t.rollOut = std::max(stop / r, 0.0);
    _t.intro = intro / r;
    _t.intro2 = intro2 / r;
    _t.intro3 = intro3 / r;
    _t.outro = outro / r;
    _t.fadeIn = fadeIn / r;
    _t.fadeOut = fadeOut / r;
    _t.startThis = startThis / r;
    _t.startNext = startNext / r;
    _fadeInType = MarkingTypeFromNumber(db.GetInt("FadeInType", 0));
    _fadeOutType = MarkingTypeFromNumber(db.GetInt("FadeOutType", 0));
    _commonGain = dsp::DbToValue(db.GetDouble("Gain", 0.0));
    _fadesLeastGain = dsp::DbToValue(kMarkingLoadedFadesLeastGainDb);
    _loudness = db.GetDouble("loudness", 0.0);
    _maxLevel = db.GetDouble("MaxLvl", 0.0);
    _maxLevelOk = db.GetInt("MaxLvlOk", 0) != 0;
}

// ---- factories

std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject() {
    return std::make_shared<MediaElemMarking>();
}

// An element without "FONO_INFO" yields a marking in the reset state, not null.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject(const JSON::Value& element) {
    auto marking = std::make_shared<MediaElemMarking>();
    if (!marking->SetFromJson(element))
        return nullptr;
    return marking;
}

}  // namespace media
