/*
 * Joins a media block with the local midnight of its day and a change flag, and turns the three
 * into one flat JSON object and back. The added members lie beside the block's own, so writing
 * lets the block fill the object first, and reading hands the same object to the block. Most
 * getters pass through to the block and fall back to zero, Invalid or an empty result when there
 * is none. The block's start is not stored as such but worked out from the midnight and the
 * planned begin.
 */
#include "schedule/ScheduleBlock.h"

#include <cmath>

#include "filekeeper/IFileKeeper.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "schedule/ScheduleTime.h"

namespace VexoPlayer {

namespace schedule_block {

constexpr int kBlockVersion = 2;

// Takes null, so that a result of Member can be passed in unchecked.
bool IsNumber(const JSON::Value* member) {
    return member != nullptr &&
           (member->Type() == JSON::ObjectType_Integer || member->Type() == JSON::ObjectType_Double);
}

// The pointer leads into json and must not outlive it.
const JSON::Value* Member(const JSON::Value& json, std::wstring_view key) {
    if (json.Type() != JSON::ObjectType_Object)
        return nullptr;
    return json.FindEx(key).second;
}

// Call it only after IsNumber has accepted the value. A fraction is cut off, so -2.7 gives -2.
int64_t ToInt64(const JSON::Value& number) {
    if (number.Type() == JSON::ObjectType_Double) {
        const double value = static_cast<double>(number);
        // Converting a double outside the int64_t range is undefined, so the limits stay just
        // inside 2^63 (about 9.223e18); 1e19, infinity and NaN give 0.
        return std::isfinite(value) && value > -9.2e18 && value < 9.2e18 ? static_cast<int64_t>(value) : 0;
    }
    return static_cast<long>(number);
}

}  // namespace schedule_block

// The block is empty but present, so IsEmpty is false here; it is true only after a null block was
// passed in.
ScheduleBlock::ScheduleBlock() : _block(std::make_shared<media::MediaElemsBlock>()) {}

ScheduleBlock::ScheduleBlock(int64_t blockDateMs, std::shared_ptr<media::MediaElemsBlock> block)
    : _blockDateMs(blockDateMs), _block(std::move(block)) {}

void ScheduleBlock::Init(int64_t blockDateMs, std::shared_ptr<media::MediaElemsBlock> block) {
    _blockDateMs = blockDateMs;
    _block = std::move(block);
}

void ScheduleBlock::GetToJson(JSON::Value& json) const {
    if (_block)
        _block->GetToJson(json);
    // Without a block nothing has been written yet, and this still makes json an object.
    json.SetTypeObject();
    json[L"BlockVer"] = schedule_block::kBlockVersion;
    json[L"BlockDateMs"] = static_cast<long>(_blockDateMs);
    if (_modified)
        json[L"ModifiedFlag"] = true;
}

// Date, flag and block are all replaced even when the block fails to read, so a false result does
// not leave the old state.
bool ScheduleBlock::SetFromJson(const JSON::Value& json) {
    const JSON::Value* date = schedule_block::Member(json, L"BlockDateMs");
    _blockDateMs = schedule_block::IsNumber(date) ? schedule_block::ToInt64(*date) : 0;
    const JSON::Value* modified = schedule_block::Member(json, L"ModifiedFlag");
    // Only the literal true sets it (null and false read as false).
    _modified = modified != nullptr && modified->Type() == JSON::ObjectType_Literal && static_cast<bool>(*modified);
    auto block = std::make_shared<media::MediaElemsBlock>();
    const bool ok = block->SetFromJson(json);
    _block = std::move(block);
    return ok;
}

uint32_t ScheduleBlock::GetDbId() const {
    return _block ? _block->GetDbId() : 0;
}

double ScheduleBlock::GetBlockTimeSec() const {
    return _block ? _block->GetPlannedBlockBeginSec() : 0;
}

double ScheduleBlock::GetBlockDurationSec() const {
    return _block ? _block->GetPlannedBlockDurationSec() : 0;
}

media::MediaElemBlockType ScheduleBlock::GetBlockType() const {
    return _block ? _block->GetBlockType() : media::MediaElemBlockType::Invalid;
}

DateTime::Time ScheduleBlock::GetBlockDateTime() const {
    // A date of 0 means not set and must not be taken for a day in 1970.
    if (_blockDateMs == 0 || !_block)
        return DateTime::Time();
    const DateTime::Time midnight = DateTime::Time::FromLocalMillisec(static_cast<uint64_t>(_blockDateMs));
    // The begin is in seconds after midnight: 36000 gives a time ten hours after it.
    return DateTime::Time(midnight.Ns() + schedule_time::SecondsToNs(_block->GetPlannedBlockBeginSec()));
}

// Since empty slots are left out, a position in the result can differ from the slot number in the
// block.
std::vector<std::shared_ptr<media::MediaElem>> ScheduleBlock::GetElements() const {
    std::vector<std::shared_ptr<media::MediaElem>> elements;
    if (!_block)
        return elements;
    const size_t size = _block->GetMediaElemsSize();
    elements.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        if (auto elem = _block->GetMediaElem(i))
            elements.push_back(std::move(elem));
    }
    return elements;
}

std::shared_ptr<media::MediaElem> ScheduleBlock::GetElementByDbId(unsigned int dbId) const {
    if (!_block)
        return nullptr;
    const size_t size = _block->GetMediaElemsSize();
    for (size_t i = 0; i < size; ++i) {
        auto elem = _block->GetMediaElem(i);
        if (elem && elem->GetDbId() == dbId)
            return elem;
    }
    return nullptr;
}

// The local shared pointer keeps the value storage alive while `member` points into it.
int64_t ScheduleBlock::GetPlayBlockId() const {
    const std::shared_ptr<JSON::Value> storage = _block ? _block->GetValStorage() : nullptr;
    if (!storage)
        return 0;
    const JSON::Value* member = schedule_block::Member(*storage, L"PlayBlockId");
    // The second name is tried only when the first is missing; a first member that is not a number
    // gives 0.
    if (member == nullptr)
        member = schedule_block::Member(*storage, L"i_PlayBlockId");
    return schedule_block::IsNumber(member) ? schedule_block::ToInt64(*member) : 0;
}

void ScheduleBlock::NotifyFileKeeperAboutFiles(DateTime::Time blockTime, IFileKeeper* keeper) const {
    if (keeper == nullptr || !_block)
        return;
    // One limit in whole UTC seconds serves all elements, whatever their own place in the block.
    const long keepUntil = static_cast<long>(blockTime.UtcTimeT());
    const size_t size = _block->GetMediaElemsSize();
    for (size_t i = 0; i < size; ++i) {
        if (const auto elem = _block->GetMediaElem(i))
            keeper->NotifyAboutFile(elem->GetFilePath(), keepUntil);
    }
}

}  // namespace VexoPlayer
