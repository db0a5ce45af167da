/*
 * Hands snapshots from publishing threads to the encoder's thread and turns the live one into
 * groups. Between calls _back, _middle and _front name three different slots, and an exchange
 * swaps a side's own slot for the middle one, so neither side writes where the other reads. The
 * counters for sequence, name, text and frequencies belong to the encoder's thread and advance
 * separately.
 */
#include "rds/rds_sequencer.h"

#include <algorithm>

namespace rds {

SequencerSnapshot MakeSnapshot(const EncoderSettings& settings, const TransmitData& data,
                               const std::wstring* radioText) {
    SequencerSnapshot s;
    s.enabled = settings.Enabled;
    s.sequenceLength = uint8_t(std::min<size_t>(settings.GroupSequence.size(), kMaxSequence));
    std::copy_n(settings.GroupSequence.begin(), s.sequenceLength, s.sequence.begin());
    // _NextGroup takes remainders by this length, so it must not be 0.
    if (s.sequenceLength == 0) {
        s.sequence[0] = GroupType::G0A;
        s.sequenceLength = 1;
    }
    s.data = Encode(data, radioText);
    return s;
}

RdsSequencer::RdsSequencer(const SequencerSnapshot& initial) : _published(initial), _live(initial) {
    _slots.fill(initial);
}

void RdsSequencer::Publish(const SequencerSnapshot& snapshot) {
    std::lock_guard lock(_publishMutex);
    _published = snapshot;
    _slots[_back] = snapshot;
    // From _back 1 and _middle 2, the first Publish stores 1 | 4 = 5 and gets slot 2; a second one
    // before any take stores 6 and gets slot 1 back, so the untaken snapshot is the next to be
    // overwritten.
    _back = _middle.exchange(uint8_t(_back | kFresh), std::memory_order_acq_rel) & 3;
}

SequencerSnapshot RdsSequencer::Published() const {
    std::lock_guard lock(_publishMutex);
    return _published;
}

void RdsSequencer::_TakeNewest() {
    // Without the fresh mark the exchange would bring back an older slot.
    if ((_middle.load(std::memory_order_acquire) & kFresh) == 0)
        return;
    _front = _middle.exchange(_front, std::memory_order_acq_rel) & 3;
    const SequencerSnapshot& next = _slots[_front];
    // The length matters too: an empty text and one of 64 spaces fill the same array.
    if (next.data.rt != _live.data.rt || next.data.rtLength != _live.data.rtLength) {
        _abFlag = !_abFlag;
        _rtSegment = 0;
    }
    if (next.data.ps != _live.data.ps)
        _psSegment = 0;
    if (next.sequence != _live.sequence || next.sequenceLength != _live.sequenceLength)
        _position = 0;
    _live = next;
}

Group RdsSequencer::_NextGroup() {
    const ProgrammeData& data = _live.data;
    const GroupType type = _live.sequence[_position % _live.sequenceLength];
    _position = (_position + 1) % _live.sequenceLength;
    const unsigned rtSegments = RtSegments(data);
    if (type == GroupType::G2A && rtSegments > 0) {
        const Group g = MakeGroup2A(data, _abFlag, _rtSegment % rtSegments);
        _rtSegment = (_rtSegment + 1) % rtSegments;
        return g;
    }
    const Group g = MakeGroup0A(data, _psSegment, _afPair);
    _psSegment = (_psSegment + 1) % 4;
    _afPair = (_afPair + 1) % AfPairs(data);
    return g;
}

bool RdsSequencer::GetNextGroup(std::array<uint16_t, 4>& words, bool& cPrime) {
    // Comes before the enabled test, so that a snapshot switching the sequencer on is noticed.
    _TakeNewest();
    if (!_live.enabled)
        return false;
    const Group g = _NextGroup();
    words = g.words;
    cPrime = g.cPrime;
    return true;
}

}  // namespace rds
