#pragma once
// One entry of a broadcast schedule: an ordered list of media elements with the block's planning
// data (planned begin and duration in seconds from the local start of the schedule day, the
// start window, type, behaviour, flags), its retransmission settings, the remote commands that
// may start it, data on the block it was cloned from, remote-control elements and a free-form
// value storage. The database service delivers blocks as JSON objects and the schedule stores
// them in that form; times travel as integer milliseconds.
//
// A block has no lock: it is built on one thread, then read or cloned.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "_libmediaelem-init.h"
#include "debuglog/UsageCounter.h"
#include "rmt-elem.h"

namespace JSON {
class Value;
}

namespace media::impl {
class ElemJsonOut;
}

namespace media {

class MediaElem;

enum class MediaElemBlockType : uint32_t {
    Invalid = 0,
    Advert = 1,
    News = 2,
    Program = 4,
    Music = 16,
    Regular = 0x40000000,
};

enum class MediaElemBlockBehaviour : int32_t {
    Unknown = -1,
    BroadCast = 0,
    Retranslation = 1,
    Repeat = 2,
};

// Flag bits the schedule and the player interpret; the block only carries them.
using MediaElemBlockFlags = uint32_t;
using BlockRetrFlags = uint32_t;

// The name, or the empty text for a value without one ("Invalid" / "Unknown" while the tables
// do not exist).
const std::wstring& MediaElemBlockTypeToName(MediaElemBlockType value);
const std::wstring& MediaElemBlockBehaviourToName(MediaElemBlockBehaviour value);
// Exact, case-sensitive; 0 for any other name (Regular / Unknown while the tables do not exist).
MediaElemBlockType MediaElemBlockTypeNameToEnum(const std::wstring& name);
MediaElemBlockBehaviour MediaElemBlockBehaviourNameToEnum(const std::wstring& name);

// One remote command that may start the block.
class BlockCmd : private impl::LibraryInitTerm {
public:
    virtual ~BlockCmd() = default;
    uint32_t GetChannel() const { return _channel; }
    void SetChannel(uint32_t value) { _channel = value; }
    uint32_t GetType() const { return _type; }
    void SetType(uint32_t value) { _type = value; }
    const std::wstring& GetCmd() const { return _cmd; }
    void SetCmd(const std::wstring& value) { _cmd = value; }
    void Clear();
    // "Chan", "Type", "Cmd" in a cleared target.
    void GetToJson(JSON::Value& json) const;
    // The same into the element model's text writer.
    void GetToJson(impl::ElemJsonOut json) const;
    // Always true.
    bool SetFromJson(const JSON::Value& json);

private:
    template <class Json>
    void _WriteJson(Json& json) const;

    uint32_t _channel = 0;
    uint32_t _type = 0;
    std::wstring _cmd;
};

// What is known of the block this one was cloned from.
class BlockCloneInfo : private impl::LibraryInitTerm {
public:
    virtual ~BlockCloneInfo() = default;
    uint32_t GetDbId() const { return _sourceBlockDbId; }
    void SetDbId(uint32_t value) { _sourceBlockDbId = value; }
    void Clear();
    // Adds the four members to the target without clearing it.
    void GetToJson(JSON::Value& json) const;
    void GetToJson(impl::ElemJsonOut json) const;
    // Always true.
    bool SetFromJson(const JSON::Value& json);

private:
    template <class Json>
    void _WriteJson(Json& json) const;

    bool _cloneActive = false;
    uint32_t _sourceBlockDbId = 0;
    int64_t _cloneSourceFileTime = 0;
    uint32_t _cloneRepeaterCrc = 0;
};

std::shared_ptr<BlockCmd> CreateBlockCmdObject(const JSON::Value& json);
std::shared_ptr<BlockCloneInfo> CreateBlockCloneInfoObject(const JSON::Value& json);

// Sets the string member key of the storage (making the storage an object first when needed) or,
// for an empty value, deletes it; a missing storage stays missing for an empty value.
void SetValStorageVal(std::shared_ptr<JSON::Value>& storage, std::wstring_view key, std::wstring_view value);

class MediaElemsBlock;

struct BlockElemRef {
    const MediaElemsBlock* block = nullptr;
    std::shared_ptr<MediaElem> element;
    // The element count when not found.
    size_t position = 0;
};

class MediaElemsBlock : private impl::LibraryInitTerm {
public:
    MediaElemsBlock();
    MediaElemsBlock& operator=(const MediaElemsBlock&) = delete;
    virtual ~MediaElemsBlock();

    void Clear();
    // Clears, then reads; false for a non-object, a bad "ELEM" or "BlkCmd" entry, an element that
    // cannot be read or a type of 0. What was read stays. A "CmdArr" that is no object throws
    // JSON::Exception, as do the element readers.
    bool SetFromJson(const JSON::Value& json);
    void GetToJson(JSON::Value& json) const;
    // Appends to out the text of the object GetToJson writes, byte for byte, without building
    // the object; returns out. For the key storage and the network, which want the text.
    std::wstring& GetToJsonText(std::wstring& out) const;
    // A deep copy owned by the caller that shares nothing with this block.
    MediaElemsBlock* Clone() const;

    uint32_t GetDbId() const { return _dbId; }
    void SetDbId(uint32_t value) { _dbId = value; }
    const std::wstring& GetName() const { return _name; }
    void SetName(std::wstring_view value) { _name = value; }
    const std::wstring& GetFileName() const { return _fileName; }
    void SetFileName(std::wstring_view value) { _fileName = value; }
    MediaElemBlockType GetBlockType() const { return _type; }
    void SetBlockType(MediaElemBlockType value) { _type = value; }
    MediaElemBlockBehaviour GetBlockBehaviour() const { return _behaviour; }
    void SetBlockBehaviour(MediaElemBlockBehaviour value) { _behaviour = value; }
    MediaElemBlockFlags GetBlockFlags() const { return _flags; }
    void SetBlockFlags(MediaElemBlockFlags value) { _flags = value; }
    double GetPlannedBlockBeginSec() const { return _plannedBegin; }
    void SetPlannedBlockBeginSec(double value) { _plannedBegin = value; }
    double GetPlannedBlockDurationSec() const { return _plannedDuration; }
    void SetPlannedBlockDurationSec(double value) { _plannedDuration = value; }
    double GetRealBlockSizeSec() const { return _realBlockSize; }
    void SetRealBlockSizeSec(double value) { _realBlockSize = value; }
    double GetDeltaTimeMinSec() const { return _deltaTimeMin; }
    void SetDeltaTimeMinSec(double value) { _deltaTimeMin = value; }
    double GetDeltaTimeMaxSec() const { return _deltaTimeMax; }
    void SetDeltaTimeMaxSec(double value) { _deltaTimeMax = value; }
    uint64_t GetDateTime() const { return _dateTime; }
    void SetDateTime(uint64_t value) { _dateTime = value; }
    uint32_t GetRetrChanNum() const { return _retrChanNum; }
    void SetRetrChanNum(uint32_t value) { _retrChanNum = value; }
    BlockRetrFlags GetBlockRetrFlags() const { return _retrFlags; }
    void SetBlockRetrFlags(BlockRetrFlags value) { _retrFlags = value; }
    uint32_t GetScheduleID() const { return _scheduleId; }
    void SetScheduleID(uint32_t value) { _scheduleId = value; }
    uint64_t GetDbTimestamp() const { return _dbTimestamp; }
    void SetDbTimestamp(uint64_t value) { _dbTimestamp = value; }

    std::shared_ptr<JSON::Value> GetValStorage() const { return _valStorage; }
    void SetValStorage(std::shared_ptr<JSON::Value> storage) { _valStorage = std::move(storage); }
    const std::wstring& GetFillerOwnerId() const;
    const std::wstring& GetFillerBlockId() const;
    void SetFillerOwnerId(std::wstring_view value);
    void SetFillerBlockId(std::wstring_view value);

    const std::vector<std::shared_ptr<BlockCmd>>& GetBlockCmds() const { return _commands; }
    std::shared_ptr<BlockCloneInfo> GetCloneInfo() const { return _cloneInfo; }
    const RmtElemList& GetRmtElems() const { return _rmtList; }
    bool IsCloneBlock() const;
    // Every bit of f set / no bit of f set.
    bool BlockFlagIsSet(MediaElemBlockFlags f) const { return (_flags & f) == f; }
    bool BlockFlagIsClr(MediaElemBlockFlags f) const { return (_flags & f) == 0; }

    size_t GetMediaElemsSize() const { return _elements.size(); }
    std::shared_ptr<MediaElem> GetMediaElem(size_t position) const;
    BlockElemRef FindMediaElemByInBlockId(uint32_t inBlockId) const;
    // The element (not null) gets the next in-block id.
    void AddMediaElem(const std::shared_ptr<MediaElem>& element);
    // Before the entry at position, or appended when position is past the end.
    void InsertMediaElem(uint32_t position, const std::shared_ptr<MediaElem>& element);
    void RemoveMediaElem(uint32_t position);
    void RemoveAll(const std::function<bool(const std::shared_ptr<MediaElem>&)>& predicate);
    // The next in-block id stays.
    void ClearMediaElems() { _elements.clear(); }

private:
    MediaElemsBlock(const MediaElemsBlock& other);
    void _DeepCloneMembers();
    // The writer behind GetToJson and GetToJsonText.
    template <class Json>
    void _WriteJson(Json& json) const;

    cmn::UsageCounter<MediaElemsBlock> _usage;
    uint32_t _dbId = 0;
    std::wstring _name;
    std::wstring _fileName;
    MediaElemBlockType _type = MediaElemBlockType::Invalid;
    std::vector<std::shared_ptr<MediaElem>> _elements;
    std::vector<std::shared_ptr<BlockCmd>> _commands;
    std::shared_ptr<BlockCloneInfo> _cloneInfo;
    RmtElemList _rmtList;
    MediaElemBlockFlags _flags = 0;
    std::shared_ptr<JSON::Value> _valStorage;
    double _plannedBegin = 0;
    double _plannedDuration = 0;
    double _realBlockSize = 0;
    double _deltaTimeMin = 0;
    double _deltaTimeMax = 0;
    uint64_t _dateTime = 0;
    uint32_t _retrChanNum = 0;
    BlockRetrFlags _retrFlags = 0;
    uint64_t _dbTimestamp = 0;
    uint32_t _scheduleId = 0;
    uint32_t _blockVersion = 0;
    uint32_t _curId = 1;
    std::wstring _lastOperId;
    uint32_t _plistType = 1;
    MediaElemBlockBehaviour _behaviour = MediaElemBlockBehaviour::Unknown;
    uint32_t _jnglBtn = 0;
    uint64_t _lastSendTime = 0;
    uint32_t _zyrFileId = 0;
    uint32_t _zyrId = 0;
    std::wstring _zyrOwner;
    uint64_t _casseteLengthFps = 0;
    uint64_t _casseteStartFps = 0;
    std::wstring _media;
    std::wstring _templateName;
    std::wstring _comment;
    std::wstring _description;
    std::wstring _repeatScheduleName;
    int32_t _repeatIntervalBegin = 0;
};

}  // namespace media
