#pragma once

// One block of the local schedule as the key storage keeps it (type id "ScheduleBlock", key the
// block id in decimal): the block with the local midnight of its day and a flag for a local
// change still to be sent to the database service. Its JSON form is the block's own with
// "BlockVer", "BlockDateMs" and, when set, "ModifiedFlag" added.

#include <cstdint>
#include <memory>
#include <vector>

#include "debuglog/UsageCounter.h"
#include "time/DateTime.h"

class IFileKeeper;

namespace JSON {
class Value;
}
namespace media {
class MediaElem;
class MediaElemsBlock;
enum class MediaElemBlockType : uint32_t;
}  // namespace media

namespace VexoPlayer {

class ScheduleBlock {
public:
    // Date 0, a new empty block, flag clear.
    ScheduleBlock();
    // Shares the block; flag clear.
    ScheduleBlock(int64_t blockDateMs, std::shared_ptr<media::MediaElemsBlock> block);

    // The flag stays as it is.
    void Init(int64_t blockDateMs, std::shared_ptr<media::MediaElemsBlock> block);

    void GetToJson(JSON::Value& json) const;
    // Reads into a new block object, so that a block others hold is never changed under them;
    // the result is the block's own reading result.
    bool SetFromJson(const JSON::Value& json);

    // Local midnight of the block's day as local wall-clock milliseconds; 0 when not set.
    int64_t GetBlockDateMs() const { return _blockDateMs; }
    const std::shared_ptr<media::MediaElemsBlock>& GetBlock() const { return _block; }
    bool GetModifiedFlag() const { return _modified; }
    void SetModifiedFlag(bool modified) { _modified = modified; }

    uint32_t GetDbId() const;
    double GetBlockTimeSec() const;
    double GetBlockDurationSec() const;
    media::MediaElemBlockType GetBlockType() const;
    // The local midnight of the date plus the planned begin; 0 without date or block.
    DateTime::Time GetBlockDateTime() const;
    bool IsEmpty() const { return !_block; }
    // In block order, without empty slots.
    std::vector<std::shared_ptr<media::MediaElem>> GetElements() const;
    std::shared_ptr<media::MediaElem> GetElementByDbId(unsigned int dbId) const;
    // "PlayBlockId", or else "i_PlayBlockId", of the block's value storage; 0 when missing or
    // not a number.
    int64_t GetPlayBlockId() const;
    // Tells the keeper about every element's file, to be kept until the block time.
    void NotifyFileKeeperAboutFiles(DateTime::Time blockTime, IFileKeeper* keeper) const;

private:
    int64_t _blockDateMs = 0;
    std::shared_ptr<media::MediaElemsBlock> _block;
    bool _modified = false;
    cmn::UsageCounter<ScheduleBlock> _usage{"ScheduleBlock"};
};

}  // namespace VexoPlayer
