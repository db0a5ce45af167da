#pragma once

// The RDS sequencer: the group source the multiplex encoder pulls on its own thread.
//
// Control threads publish a whole snapshot (on/off, group sequence, programme data in
// transmitted form); the encoder's thread takes the newest one at the next group boundary, so a
// group is always built from one snapshot. The hand-over is a triple buffer of plain values: the
// encoder's thread never locks, allocates or waits. On taking a snapshot whose radio text
// differs the A/B flag flips and the text starts again at segment 0; a new programme service
// name starts again at its segment 0; a new sequence starts from its first group. A 2A slot
// of the sequence sends 0A while there is no radio text. Switched off, the sequencer hands out
// no group and the carrier stays silent.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "mpx/mpx_encoder.h"
#include "rds/rds_records.h"

namespace rds {

struct SequencerSnapshot {
    bool enabled = true;
    std::array<GroupType, kMaxSequence> sequence{GroupType::G0A, GroupType::G2A};
    uint8_t sequenceLength = 2;
    ProgrammeData data;

    bool operator==(const SequencerSnapshot&) const = default;
};

// The settings and data as one snapshot; `radioText` in place of the data's own when not null.
SequencerSnapshot MakeSnapshot(const EncoderSettings& settings, const TransmitData& data,
                               const std::wstring* radioText = nullptr);

class RdsSequencer final : public mpx::IMpxEncoderRdsSource {
public:
    explicit RdsSequencer(const SequencerSnapshot& initial = SequencerSnapshot());

    // Any thread; the encoder takes it at its next group.
    void Publish(const SequencerSnapshot& snapshot);
    // The snapshot last published.
    SequencerSnapshot Published() const;

    // The encoder's thread.
    bool GetNextGroup(std::array<uint16_t, 4>& words, bool& cPrime) override;

private:
    void _TakeNewest();
    Group _NextGroup();

    static constexpr uint8_t kFresh = 4;

    mutable std::mutex _publishMutex;  // publishers only
    std::array<SequencerSnapshot, 3> _slots;
    uint8_t _back = 1;                 // publishers' slot
    std::atomic<uint8_t> _middle{2};   // the slot handed over, | kFresh when not yet taken
    SequencerSnapshot _published;      // under _publishMutex

    // The encoder's thread only.
    uint8_t _front = 0;
    SequencerSnapshot _live;
    unsigned _position = 0;
    unsigned _psSegment = 0;
    unsigned _rtSegment = 0;
    unsigned _afPair = 0;
    bool _abFlag = false;
};

}  // namespace rds
