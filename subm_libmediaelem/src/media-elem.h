#pragma once
// One playlist entry: a phonogram, a pause or a movie with its planning data, database identity,
// file, marking, metadata, rotation and zone data, remote-control commands, user attributes and
// the free-form JSON parts it carries without reading them. Its JSON object is the form in which
// the database service delivers elements and the key storage keeps them.
//
// JSON reading is lenient member by member (a missing or mistyped number reads as 0, a text as
// empty); a structural member of the wrong kind makes SetFromJson return false. A 64-bit member
// ("LastAirStartTime", "DB_ModifyDT", "MaxTmStamp") that is not an integer throws
// JSON::Exception, as do the readers of the metadata and the user attributes.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "debuglog/UsageCounter.h"
#include "media-elem-types.h"
#include "rmt-elem.h"
#include "video-codec-type.h"

namespace JSON {
class Value;
}

class IFileKeeper;

namespace media::impl {
class ElemJsonOut;
}

namespace media {

class IDbMediaElemLoader;
using IFileKeeper = ::IFileKeeper;
class IMediaElemMarking;
class IMediaFile;
class IMediaMetadata;
class IMediaSourceWithMarking;
class UserAttribute;
struct MediaZoneInfo;
struct PhonoRotatorInfo;

using MediaElemCmd = uint32_t;
using MediaElemCmd2 = uint32_t;
using RotationEngineTypes = uint32_t;
using UserAttributeMap = std::map<std::wstring, std::shared_ptr<UserAttribute>>;

// The media-plan origin of an element, carried in the element object itself.
class ElemSourceInfo {
public:
    virtual ~ElemSourceInfo() = default;
    const std::wstring& GetMediaPlanDbUid() const { return _mediaPlanDbUid; }
    void SetMediaPlanDbUid(std::wstring_view value) { _mediaPlanDbUid = value; }
    uint32_t GetMediaPlanId() const { return _mediaPlanId; }
    void SetMediaPlanId(uint32_t value) { _mediaPlanId = value; }
    uint32_t GetMediaPlanItemId() const { return _mediaPlanItemId; }
    void SetMediaPlanItemId(uint32_t value) { _mediaPlanItemId = value; }
    uint32_t GetMediaPlanScheduleId() const { return _mediaPlanScheduleId; }
    void SetMediaPlanScheduleId(uint32_t value) { _mediaPlanScheduleId = value; }
    uint32_t GetDbItemId() const { return _dbItemId; }
    void SetDbItemId(uint32_t value) { _dbItemId = value; }
    void Clear();
    // Only the text counts.
    bool IsEmpty() const { return _mediaPlanDbUid.empty(); }
    // Adds the five members to the target without clearing it.
    void GetToJson(JSON::Value& element) const;
    // The same into the element model's text writer.
    void GetToJson(impl::ElemJsonOut element) const;
    // Clears, then reads the five members; always true.
    bool SetFromJson(const JSON::Value& element);

private:
    template <class Json>
    void _WriteJson(Json& element) const;
    // Writes the value storage with the current rotation engine type in its "Integration",
    // from a copy: the element may be shared between threads, so writing never changes it.
    static void _WriteValStorage(const void* self, std::wstring& out);

    std::wstring _mediaPlanDbUid;
    uint32_t _mediaPlanId = 0;
    uint32_t _mediaPlanItemId = 0;
    uint32_t _mediaPlanScheduleId = 0;
    uint32_t _dbItemId = 0;
};

struct MediaElemPlayParams {
    uint64_t framesPerBuffer = 0;
    unsigned sampleRate = 0;
    AudioCodecType audioCodec = AudioCodecType::Undefined;
    std::wstring audioStreamId;
    VideoCodecType videoCodec = VideoCodecType::Undefined;
    std::wstring videoStreamId;
    // Not owned; may be null (the element's file is then opened where it is).
    IFileKeeper* fileKeeper = nullptr;
};

class MediaElem : private impl::LibraryInitTerm {
public:
    MediaElem();
    explicit MediaElem(const std::wstring& filePath);
    // Strings, vectors and the attribute map copied; every held part shared.
    MediaElem(const MediaElem& other);
    MediaElem& operator=(const MediaElem&) = delete;
    virtual ~MediaElem();

    // Keeps the zone info, the three format parts and the user attributes.
    void Clear();
    // A new element owned by the caller that shares nothing but the attribute objects.
    MediaElem* Clone() const;

    // Reads the element object without clearing first.
    bool SetFromJson(const JSON::Value& element);
    // Clears, then reads entry `index` of json["ELEM"] (or "ELEM" itself when it is no array).
    bool SetFromJson(const JSON::Value& json, uint64_t index);
    void GetToJson(JSON::Value& element) const;
    // The same into the element model's text writer.
    void GetToJson(impl::ElemJsonOut element) const;
    // Appends to out the text of the object GetToJson writes, byte for byte, without building
    // the object; returns out.
    std::wstring& GetToJsonText(std::wstring& out) const;

    // Database record, name/value map and file information.
    void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader);
    std::map<std::string, std::wstring> GetValuesMap() const;
    // False when the file cannot be opened; the element is then unchanged.
    bool LoadFileInfo();
    // The marking's duration, else the planned size.
    double GetRealOrPlannedDuration() const;

    // The file (through the keeper's local copy when there is a keeper) as a source cut and faded
    // by the element's marking; null on failure.
    std::shared_ptr<IMediaSourceWithMarking> OpenMediaElemForPlayback(const MediaElemPlayParams& params) const;
    std::shared_ptr<IMediaFile> OpenOriginalMediaFile() const;

    void AddUserAttribute(const std::shared_ptr<UserAttribute>& attribute);
    void SetUserAttributes(const UserAttributeMap& attributes) { _userAttributes = attributes; }
    const UserAttributeMap& GetUserAttributes() const { return _userAttributes; }

    const std::wstring& GetSourceFilePath() const { return _sourceFile; }
    void SetSourceFilePath(std::wstring_view value) { _sourceFile = value; }
    std::shared_ptr<IMediaMetadata> GetMetadata() const { return _metadata; }
    void SetMetadata(std::shared_ptr<IMediaMetadata> metadata) { _metadata = std::move(metadata); }
    std::shared_ptr<IMediaElemMarking> GetMarking() const { return _marking; }
    void SetMarking(std::shared_ptr<IMediaElemMarking> marking) { _marking = std::move(marking); }
    MediaElemType GetElemType() const { return _elemType; }
    void SetElemType(MediaElemType value) { _elemType = value; }
    MediaElemCmd GetCmd() const { return _cmd; }
    void SetCmd(MediaElemCmd value) { _cmd = value; }
    MediaElemCmd2 GetCmd2() const { return _cmd2; }
    void SetCmd2(MediaElemCmd2 value) { _cmd2 = value; }
    // A retransmission element: live input switched into the programme instead of a file.
    bool IsRetrElem() const { return (_cmd2 & 0x100u) != 0; }
    // Planned duration in milliseconds.
    uint32_t GetSize() const { return _size; }
    void SetSize(uint32_t value) { _size = value; }
    uint32_t GetPlanDuration() const { return _size; }
    void SetPlanDuration(uint32_t value) { _size = value; }
    std::shared_ptr<JSON::Value> GetValStorage() const { return _valStorage; }
    void SetValStorage(std::shared_ptr<JSON::Value> value) { _valStorage = std::move(value); }
    uint64_t GetMaxTmStamp() const { return _maxTmStamp; }
    void SetMaxTmStamp(uint64_t value) { _maxTmStamp = value; }
    uint64_t GetDbModifyDt() const { return _dbModifyDt; }
    void SetDbModifyDt(uint64_t value) { _dbModifyDt = value; }
    uint32_t GetInBlockId() const { return _inBlockId; }
    void SetInBlockId(uint32_t value) { _inBlockId = value; }
    uint32_t GetZyrId() const { return _zyrId; }
    void SetZyrId(uint32_t value) { _zyrId = value; }
    const std::wstring& GetZyrOwner() const { return _zyrOwner; }
    void SetZyrOwner(std::wstring_view value) { _zyrOwner = value; }
    uint64_t GetZyrTmStamp() const { return _zyrTmStamp; }
    void SetZyrTmStamp(uint64_t value) { _zyrTmStamp = value; }
    // The radio text sent while the element plays; empty: the stored one.
    const std::wstring& GetRds() const { return _rds; }
    void SetRds(std::wstring_view value) { _rds = value; }
    bool GetDeleted() const { return _deleted; }
    std::shared_ptr<PhonoRotatorInfo> GetPhonoRotator() const { return _rotator; }
    void SetPhonoRotator(std::shared_ptr<PhonoRotatorInfo> rotator) { _rotator = std::move(rotator); }
    const std::wstring& GetFilePath() const { return _fileName; }
    void SetFilePath(std::wstring_view value) { _fileName = value; }
    PhonoElemType GetPhonoType() const { return _phonoType; }
    void SetPhonoType(PhonoElemType value) { _phonoType = value; }
    uint32_t GetDbId() const { return _dbId; }
    void SetDbId(uint32_t value) { _dbId = value; }
    const ElemSourceInfo& GetElemSourceInfo() const { return _sourceInfo; }
    void SetElemSourceInfo(const ElemSourceInfo& info) { _sourceInfo = info; }
    double GetSourceDuration() const { return _sourceDuration; }
    uint64_t GetSourceByteSize() const { return _sourceByteSize; }
    uint64_t GetSourceLastWrite() const { return _sourceLastWrite; }
    std::vector<std::wstring> GetSourceAudioFmtString() const { return _sourceAudioFmt; }
    std::vector<std::wstring> GetSourceVideoFmtString() const { return _sourceVideoFmt; }
    RotationEngineTypes GetRotationEngineType() const { return _rotationEngineType; }
    void SetRotationEngineType(RotationEngineTypes value) { _rotationEngineType = value; }
    void SetMagPosFlag(bool on) { _rotationEngineType = on ? 1 : 0; }
    void SetJrotPosFlag(bool on) { _rotationEngineType = on ? 2 : 0; }

private:
    bool _SetOwnMembersFromJson(const JSON::Value& element);
    // The writer behind both forms of GetToJson.
    template <class Json>
    void _WriteJson(Json& element) const;
    // Writes the value storage with the current rotation engine type in its "Integration",
    // from a copy: the element may be shared between threads, so writing never changes it.
    static void _WriteValStorage(const void* self, std::wstring& out);

    cmn::UsageCounter<MediaElem> _usage;
    std::wstring _sourceFile;
    std::shared_ptr<IMediaMetadata> _metadata;
    std::shared_ptr<IMediaElemMarking> _marking;
    MediaElemType _elemType = MediaElemType::Invalid;
    MediaElemCmd _cmd = 0;
    MediaElemCmd2 _cmd2 = 0;
    uint32_t _size = 0;
    std::shared_ptr<JSON::Value> _valStorage;
    uint64_t _maxTmStamp = 0;
    uint64_t _dbModifyDt = 0;
    uint32_t _inBlockId = 0;
    uint32_t _runtime = 0;
    uint32_t _planStartTime = 0;
    uint32_t _startTime = 0;
    uint32_t _stopTime = 0;
    uint32_t _primaryCat = 0;
    uint32_t _state = 0;
    int32_t _jnglBtn = 0;
    uint64_t _lastAirStartTime = 0;
    uint64_t _lastPlayTime = 0;
    std::wstring _sourceComp;
    std::wstring _ownerName;
    std::wstring _beatPerMinute;
    std::wstring _availableMeasure;
    std::wstring _cdId;
    std::wstring _lcCode;
    std::wstring _publisher;
    std::wstring _rds;
    std::wstring _subjText;
    uint32_t _cdTrackId = 0;
    bool _deleted = false;
    uint32_t _zyrId = 0;
    std::wstring _zyrOwner;
    uint64_t _zyrTmStamp = 0;
    uint32_t _textSizeMs = 0;
    uint32_t _crc32 = 0;
    std::shared_ptr<JSON::Value> _extendedFields;
    UserAttributeMap _userAttributes;
    std::shared_ptr<PhonoRotatorInfo> _rotator;
    std::shared_ptr<MediaZoneInfo> _zoneInfo;
    std::shared_ptr<JSON::Value> _audioFormat;
    std::shared_ptr<JSON::Value> _videoFormat;
    std::shared_ptr<JSON::Value> _audioQualityResults;
    std::wstring _fileName;
    PhonoElemType _phonoType = PhonoElemType::Undefined;
    uint32_t _dbId = 0;
    bool _versionIsNull = false;
    std::wstring _idNumber;
    std::wstring _decroId;
    uint32_t _runtimePriority = 0;
    uint32_t _version = 0;
    int32_t _radioId = 0;
    int32_t _remoteCmd = 0;
    int32_t _keyFrame = 0;
    uint32_t _protyagFirst = 0;
    uint32_t _protyagLast = 0;
    int32_t _leftRightCh = 0;
    uint32_t _casseteStartFps = 0;
    uint32_t _casseteLengthFps = 0;
    std::wstring _backupTapeName;
    uint32_t _backupTimeCode = 0;
    uint32_t _backupLength = 0;
    ElemSourceInfo _sourceInfo;
    RmtElemList _rmtList;
    double _sourceDuration = 0;
    uint64_t _sourceByteSize = 0;
    uint64_t _sourceLastWrite = 0;
    std::vector<std::wstring> _sourceAudioFmt;
    std::vector<std::wstring> _sourceVideoFmt;
    RotationEngineTypes _rotationEngineType = 0;
};

using MediaElemPtr = std::shared_ptr<MediaElem>;

// A new empty element.
std::shared_ptr<MediaElem> CreateMediaElemObject();
// Entry `index` of json["ELEM"]; null when the indexed SetFromJson returns false.
std::shared_ptr<MediaElem> CreateMediaElemObject(const JSON::Value& json, uint64_t index);
// An element of that file with its file information loaded; null when the file cannot be opened.
std::shared_ptr<MediaElem> CreateMediaElemObject(const std::wstring& filePath);

// The member under key, else under altKey, else null (a second accepted name of a member).
const JSON::Value* Find(const JSON::Value& object, std::wstring_view key, std::wstring_view altKey);

// Sets object[key] only when the value differs from the default.
template <class T>
void TryAddValue(JSON::Value& object, std::wstring_view key, const T& value, const T& def);

}  // namespace media
