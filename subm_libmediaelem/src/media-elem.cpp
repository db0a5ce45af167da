/*
 * Holds one playlist element and moves it between its members and JSON, and opens its media file
 * for playback or as the original. Reading goes metadata first, then the marking, then the
 * element's own members, with nested parts kept as separate shared objects. Writing runs through
 * one template for both JSON values and text, and starts from an emptied object that the marking,
 * metadata and source info then add to. Copying an element shares its parts, while Clone replaces
 * the parts it handles with copies.
 */
#include "media-elem.h"

#include <type_traits>

#include "elem-json-read.h"
#include "elem-json-write.h"
#include "file-keeper.h"
#include "fs/FileSystem.h"
#include "json/json_value.h"
#include "local-media-path.h"
#include "media-elem-marking.h"
#include "media-metadata.h"
#include "media-source-with-marking.h"
#include "mediafile/media-file-iface.h"
#include "phono-rotator-info.h"
#include "user-attribute.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_elem_library_holder;
const fs::FsPointer media_elem_fs_holder;

using impl::ElemJsonI32;
using impl::ElemJsonText;
using impl::ElemJsonU32;

// The members the element reads from its object and from its "FONO_INFO" object.
constexpr auto kMediaElemKeys = impl::ElemJsonKeyTable(
    L"AudioFormat", L"AudioQualityResults", L"AvailableMeasure", L"BeatPerMinute", L"CDId", L"CDTrackId", L"Cmd",
    L"Cmd2", L"DB_ModifyDT", L"ExtendedFields", L"FONO_INFO", L"ID", L"JnglBtn", L"LastAirStartTime", L"LcCode",
    L"MaxTmStamp", L"OwnerName", L"PhonoType", L"PlanStartTime", L"PrimaryCat", L"Publisher", L"Rds", L"Runtime",
    L"Size", L"SourceComp", L"SourceFile", L"StartTime", L"State", L"StopTime", L"UserAttribs", L"ValStorage",
    L"VideoFormat");
// These keys lie one level down, inside "FONO_INFO"; the marking reads its own keys from the same
// object through its own table. Both tables here list their keys in ascending character order,
// with capitals before small letters, so "dbID" comes last.
constexpr auto kMediaElemFonoKeys = impl::ElemJsonKeyTable(
    L"CN_ZoneInfo2", L"CasseteLengthFPS", L"CasseteStartFPS", L"DecroId", L"FONO_ROTATOR_INFO", L"FileName",
    L"ID_Number", L"KeyFrame", L"LeftRightCh", L"ProtyagFirst", L"ProtyagLast", L"RadioID", L"RemoteCmd",
    L"RuntimePriority", L"Type", L"Version", L"VersionIsNull", L"dbID");

// Absent reads as 0; a member that is not an integer throws (the stored value is not ours to
// guess).
uint64_t MediaElemJsonU64(const JSON::Value* member) {
    return member ? static_cast<unsigned long>(*member) : 0;
}

// Reads the member as signed and keeps the bit pattern, so a stored -1 becomes 4294967295 in the
// unsigned field.
uint32_t MediaElemJsonSignedBits(const JSON::Value* member) {
    return static_cast<uint32_t>(ElemJsonI32(member));
}

// Sets object[key] only when the value differs from the default; 64-bit values keep their bits.
template <class T, class Json>
void ElemAddIfNot(Json& object, std::wstring_view key, const T& value, const T& def) {
    // Leaving out a default loses nothing on a round trip, because the element's readers take an
    // absent member as 0 or empty text.
    if (value == def)
        return;
    if constexpr (std::is_same_v<T, uint64_t>)
        object[key] = static_cast<unsigned long>(value);
    else if constexpr (std::is_same_v<T, int64_t>)
        object[key] = static_cast<long>(value);
    else
        object[key] = value;
}

// Copies the value itself and not just the pointer, so a clone can change its part without
// touching the original's. Null stays null.
std::shared_ptr<JSON::Value> MediaElemCopyPart(const std::shared_ptr<JSON::Value>& part) {
    return part ? std::make_shared<JSON::Value>(*part) : nullptr;
}

// Absent keeps the held part; an object replaces it by a copy; any other kind is a failure.
bool MediaElemReadPart(const JSON::Value* member, std::shared_ptr<JSON::Value>& part) {
    if (!member)
        return true;
    if (member->Type() != JSON::ObjectType_Object)
        return false;
    part = std::make_shared<JSON::Value>(*member);
    return true;
}

}  // namespace

// ---- source info

void ElemSourceInfo::Clear() {
    _mediaPlanDbUid.clear();
    _mediaPlanId = _mediaPlanItemId = _mediaPlanScheduleId = _dbItemId = 0;
}

template <class Json>
void ElemSourceInfo::_WriteJson(Json& element) const {
    // The five members go straight into the element's own object, not into a nested one, and are
    // written even when they are 0 or empty.
    element[L"MediaPlanDbUid"] = _mediaPlanDbUid;
    element[L"MediaPlanId"] = _mediaPlanId;
    element[L"MediaPlanItemId"] = _mediaPlanItemId;
    element[L"MediaPlanSchId"] = _mediaPlanScheduleId;
    element[L"MediaPlanDbItemId"] = _dbItemId;
}

void ElemSourceInfo::GetToJson(JSON::Value& element) const { _WriteJson(element); }

void ElemSourceInfo::GetToJson(impl::ElemJsonOut element) const { _WriteJson(element); }

// Missing members leave 0 or an empty text, and the result is true whatever the object holds, so
// MediaElem ignores it.
bool ElemSourceInfo::SetFromJson(const JSON::Value& element) {
    Clear();
    _mediaPlanDbUid = ElemJsonText(element, L"MediaPlanDbUid");
    _mediaPlanId = ElemJsonU32(element, L"MediaPlanId");
    _mediaPlanItemId = ElemJsonU32(element, L"MediaPlanItemId");
    _mediaPlanScheduleId = ElemJsonU32(element, L"MediaPlanSchId");
    _dbItemId = ElemJsonU32(element, L"MediaPlanDbItemId");
    return true;
}

// ---- element

MediaElem::MediaElem() : _usage("MediaElem") { Clear(); }

// The delegated constructor clears the members first; setting the path before that would lose it.
MediaElem::MediaElem(const std::wstring& filePath) : MediaElem() { _fileName = filePath; }

// The shared pointers are copied as they are, so both elements then refer to the same marking,
// metadata and other parts. Use Clone where the parts must be separate.
MediaElem::MediaElem(const MediaElem& other) = default;

MediaElem::~MediaElem() = default;

// The texts are emptied through one list of pointers, so a new text member that should be cleared
// has to be added to it.
void MediaElem::Clear() {
    for (std::wstring* text : {&_fileName, &_sourceFile, &_sourceComp, &_ownerName, &_beatPerMinute,
                               &_availableMeasure, &_cdId, &_lcCode, &_publisher, &_rds, &_subjText, &_idNumber,
                               &_decroId, &_backupTapeName, &_zyrOwner})
        text->clear();
    // Resetting drops only this element's share. A source that is still playing with the marking
    // keeps it alive.
    _metadata.reset();
    _marking.reset();
    _valStorage.reset();
    _extendedFields.reset();
    _rotator.reset();
    _elemType = MediaElemType::Invalid;
    _phonoType = PhonoElemType::Undefined;
    _cmd = _cmd2 = 0;
    _size = 0;
    _maxTmStamp = _dbModifyDt = _lastAirStartTime = _lastPlayTime = _zyrTmStamp = 0;
    _inBlockId = _runtime = _planStartTime = _startTime = _stopTime = _primaryCat = _state = 0;
    _jnglBtn = 0;
    _cdTrackId = _zyrId = _textSizeMs = _crc32 = _dbId = _runtimePriority = _version = 0;
    _deleted = _versionIsNull = false;
    _radioId = _remoteCmd = _keyFrame = _leftRightCh = 0;
    _protyagFirst = _protyagLast = _casseteStartFps = _casseteLengthFps = 0;
    _backupTimeCode = _backupLength = 0;
    _sourceInfo.Clear();
    _rmtList.clear();
    _sourceDuration = 0;
    _sourceByteSize = _sourceLastWrite = 0;
    _sourceAudioFmt.clear();
    _sourceVideoFmt.clear();
    _rotationEngineType = 0;
}

// Starts from the sharing copy and then replaces the parts named below with their own copies, so
// changing one of those in the clone leaves the original as it was. The caller owns the returned
// object.
MediaElem* MediaElem::Clone() const {
    auto* copy = new MediaElem(*this);
    if (_metadata)
        copy->_metadata.reset(_metadata->Clone());
    if (_marking)
        copy->_marking.reset(_marking->Clone());
    copy->_valStorage = MediaElemCopyPart(_valStorage);
    copy->_extendedFields = MediaElemCopyPart(_extendedFields);
    copy->_audioFormat = MediaElemCopyPart(_audioFormat);
    copy->_videoFormat = MediaElemCopyPart(_videoFormat);
    copy->_audioQualityResults = MediaElemCopyPart(_audioQualityResults);
    if (_rotator)
        copy->_rotator = std::make_shared<PhonoRotatorInfo>(*_rotator);
    if (_zoneInfo)
        copy->_zoneInfo = std::make_shared<MediaZoneInfo>(*_zoneInfo);
    // The list was copied with pointers to the original's commands, so each non-null entry is
    // exchanged for a clone of itself. Iterating by reference is what puts the clone into the
    // list.
    for (auto& command : copy->_rmtList)
        if (command)
            command.reset(command->Clone());
    return copy;
}

// An existing metadata object is reused, and its failure ends the reading before the marking is
// touched. A marking that cannot be read, for example with "Freq" 0, does not fail the element:
// _marking becomes null and the own members are still read. Nothing is cleared here; the overload
// with an index does that first.
bool MediaElem::SetFromJson(const JSON::Value& element) {
    if (!_metadata)
        _metadata = CreateMediaMetadataObject();
    if (!_metadata->SetFromJson(element))
        return false;
    _marking = CreateMediaElemMarkingObject(element);
    return _SetOwnMembersFromJson(element);
}

// Checks both objects before the first assignment, so a false result from those checks changes
// none of the own members. Later failures return after the plain members have been set, so a
// caller that gets false should not rely on the contents.
bool MediaElem::_SetOwnMembersFromJson(const JSON::Value& element) {
    if (element.Type() != JSON::ObjectType_Object)
        return false;
    const impl::ElemJsonFound members(element, kMediaElemKeys);
    const JSON::Value* fono = members[kMediaElemKeys(L"FONO_INFO")];
    if (!fono || fono->Type() != JSON::ObjectType_Object)
        return false;

    // The names cross over here: "PhonoType" of the element holds the element type, while "Type"
    // inside "FONO_INFO" holds the phonogram type. The cast does not check the number, so an
    // unnamed value such as 7 is kept and counts as not Invalid.
    _elemType = static_cast<MediaElemType>(ElemJsonU32(members[kMediaElemKeys(L"PhonoType")]));
    _cmd = ElemJsonU32(members[kMediaElemKeys(L"Cmd")]);
    _cmd2 = ElemJsonU32(members[kMediaElemKeys(L"Cmd2")]);
    _size = MediaElemJsonSignedBits(members[kMediaElemKeys(L"Size")]);
    _inBlockId = MediaElemJsonSignedBits(members[kMediaElemKeys(L"ID")]);
    _sourceFile = ElemJsonText(members[kMediaElemKeys(L"SourceFile")]);
    _sourceComp = ElemJsonText(members[kMediaElemKeys(L"SourceComp")]);
    _beatPerMinute = ElemJsonText(members[kMediaElemKeys(L"BeatPerMinute")]);
    _runtime = MediaElemJsonSignedBits(members[kMediaElemKeys(L"Runtime")]);
    _planStartTime = MediaElemJsonSignedBits(members[kMediaElemKeys(L"PlanStartTime")]);
    _startTime = MediaElemJsonSignedBits(members[kMediaElemKeys(L"StartTime")]);
    _stopTime = MediaElemJsonSignedBits(members[kMediaElemKeys(L"StopTime")]);
    _state = MediaElemJsonSignedBits(members[kMediaElemKeys(L"State")]);
    _lastAirStartTime = MediaElemJsonU64(members[kMediaElemKeys(L"LastAirStartTime")]);
    _availableMeasure = ElemJsonText(members[kMediaElemKeys(L"AvailableMeasure")]);
    _dbModifyDt = MediaElemJsonU64(members[kMediaElemKeys(L"DB_ModifyDT")]);
    _jnglBtn = ElemJsonI32(members[kMediaElemKeys(L"JnglBtn")]);
    _ownerName = ElemJsonText(members[kMediaElemKeys(L"OwnerName")]);
    _primaryCat = ElemJsonU32(members[kMediaElemKeys(L"PrimaryCat")]);
    _cdId = ElemJsonText(members[kMediaElemKeys(L"CDId")]);
    _cdTrackId = ElemJsonU32(members[kMediaElemKeys(L"CDTrackId")]);
    _lcCode = ElemJsonText(members[kMediaElemKeys(L"LcCode")]);
    _publisher = ElemJsonText(members[kMediaElemKeys(L"Publisher")]);
    _rds = ElemJsonText(members[kMediaElemKeys(L"Rds")]);
    _maxTmStamp = MediaElemJsonU64(members[kMediaElemKeys(L"MaxTmStamp")]);

    const impl::ElemJsonFound fonoMembers(*fono, kMediaElemFonoKeys);
    _fileName = ElemJsonText(fonoMembers[kMediaElemFonoKeys(L"FileName")]);
    _dbId = MediaElemJsonSignedBits(fonoMembers[kMediaElemFonoKeys(L"dbID")]);
    _phonoType = static_cast<PhonoElemType>(MediaElemJsonSignedBits(fonoMembers[kMediaElemFonoKeys(L"Type")]));
    _idNumber = ElemJsonText(fonoMembers[kMediaElemFonoKeys(L"ID_Number")]);
    _runtimePriority = MediaElemJsonSignedBits(fonoMembers[kMediaElemFonoKeys(L"RuntimePriority")]);
    _decroId = ElemJsonText(fonoMembers[kMediaElemFonoKeys(L"DecroId")]);
    _radioId = ElemJsonI32(fonoMembers[kMediaElemFonoKeys(L"RadioID")]);
    _remoteCmd = ElemJsonI32(fonoMembers[kMediaElemFonoKeys(L"RemoteCmd")]);
    _version = ElemJsonU32(fonoMembers[kMediaElemFonoKeys(L"Version")]);
    // Any number other than 0 counts as true. The writer stores 1 or leaves the member out.
    _versionIsNull = ElemJsonI32(fonoMembers[kMediaElemFonoKeys(L"VersionIsNull")]) != 0;
    _keyFrame = ElemJsonI32(fonoMembers[kMediaElemFonoKeys(L"KeyFrame")]);
    _protyagFirst = ElemJsonU32(fonoMembers[kMediaElemFonoKeys(L"ProtyagFirst")]);
    _protyagLast = ElemJsonU32(fonoMembers[kMediaElemFonoKeys(L"ProtyagLast")]);
    _leftRightCh = ElemJsonI32(fonoMembers[kMediaElemFonoKeys(L"LeftRightCh")]);
    _casseteStartFps = ElemJsonU32(fonoMembers[kMediaElemFonoKeys(L"CasseteStartFPS")]);
    _casseteLengthFps = ElemJsonU32(fonoMembers[kMediaElemFonoKeys(L"CasseteLengthFPS")]);

    if (const JSON::Value* storage = members[kMediaElemKeys(L"ValStorage")]) {
        if (storage->Type() != JSON::ObjectType_Object)
            return false;
        // The whole object is kept as a copy, so members this code does not know survive a read
        // and a write. The engine type is also lifted out into its own member, which takes
        // precedence again when the storage is written.
        _valStorage = std::make_shared<JSON::Value>(*storage);
        const JSON::Value* integration = _valStorage->Find(L"Integration");
        // Without an "Integration" object the type is 0. When "ValStorage" itself is absent this
        // block is skipped, and the earlier storage and type both stay.
        _rotationEngineType = integration && integration->Type() == JSON::ObjectType_Object
                                  ? ElemJsonU32(*integration, L"RotationEngineType")
                                  : 0;
    }
    // The chain stops at the first member of the wrong kind, so the parts after it keep what they
    // held.
    if (!MediaElemReadPart(members[kMediaElemKeys(L"ExtendedFields")], _extendedFields) ||
        !MediaElemReadPart(members[kMediaElemKeys(L"AudioFormat")], _audioFormat) ||
        !MediaElemReadPart(members[kMediaElemKeys(L"VideoFormat")], _videoFormat) ||
        !MediaElemReadPart(members[kMediaElemKeys(L"AudioQualityResults")], _audioQualityResults))
        return false;

    if (const JSON::Value* attribs = members[kMediaElemKeys(L"UserAttribs")]) {
        if (attribs->Type() != JSON::ObjectType_Object)
            return false;
        // "ELEM" may be a single object or an array, which are the two forms _WriteJson produces.
        if (const JSON::Value* list = attribs->Find(L"ELEM")) {
            ComplexJsonEnumerator(*list, [this](const JSON::Value& entry) {
                // Returning from the lambda skips just this entry. An entry that is no object, or
                // one without a name, does not fail the element.
                if (entry.Type() != JSON::ObjectType_Object)
                    return;
                const std::wstring name = ElemJsonText(entry, L"Name");
                if (name.empty())
                    return;
                auto held = _userAttributes.find(name);
                // The map has one attribute per name. A second entry with the same name is handed
                // to the held attribute, so two entries named "A" end in one attribute. A new one
                // is put into the map only if it could be created.
                if (held != _userAttributes.end() && held->second) {
                    held->second->AddValue(entry);
                } else if (auto attribute = CreateUserAttribute(entry)) {
                    _userAttributes[name] = std::move(attribute);
                }
            });
        }
    }

    if (const JSON::Value* rotator = fonoMembers[kMediaElemFonoKeys(L"FONO_ROTATOR_INFO")]) {
        if (rotator->Type() != JSON::ObjectType_Object)
            return false;
        // Filled in a local object and moved in at the end, so an exception from the reading
        // leaves the held rotator info unchanged. The zone info below follows the same pattern.
        auto info = std::make_shared<PhonoRotatorInfo>();
        info->SetFromJson(*rotator);
        _rotator = std::move(info);
    }
    if (const JSON::Value* zones = fonoMembers[kMediaElemFonoKeys(L"CN_ZoneInfo2")]) {
        if (zones->Type() != JSON::ObjectType_Object)
            return false;
        auto info = std::make_shared<MediaZoneInfo>();
        info->SetFromJson(*zones);
        _zoneInfo = std::move(info);
    }
    // The list reader appends: a second reading of the same object must not double the commands.
    _rmtList.clear();
    RmtListFromJson(element, _rmtList);
    _sourceInfo.SetFromJson(element);
    // An element of type Invalid reports failure although its members have been filled.
    return _elemType != MediaElemType::Invalid;
}

// Accepts "ELEM" as an array or as a single object. In an array of three, index 3 fails; with a
// single object the index is not looked at. A missing "ELEM" succeeds and leaves the type Invalid,
// so a true result alone does not mean that an element was read. Clearing comes first, so this
// happens on failures as well.
bool MediaElem::SetFromJson(const JSON::Value& json, uint64_t index) {
    Clear();
    if (json.Type() != JSON::ObjectType_Object)
        return false;
    const JSON::Value* list = json.Find(L"ELEM");
    if (!list)
        return true;
    const JSON::Value* entry = list;
    if (list->Type() == JSON::ObjectType_Array) {
        if (index >= list->ArraySize())
            return false;
        entry = &(*list)[static_cast<unsigned long>(index)];
    }
    if (entry->Type() != JSON::ObjectType_Object)
        return false;
    return SetFromJson(*entry);
}

template <class Json>
void MediaElem::_WriteJson(Json& element) const {
    // Whatever the target held is dropped, so this must come before the marking, the metadata and
    // the source info, which add their members to the same object.
    element.Clear();
    element.SetTypeObject();
    element[L"PhonoType"] = static_cast<uint32_t>(_elemType);
    element[L"Cmd"] = _cmd;
    element[L"Cmd2"] = _cmd2;
    element[L"Size"] = _size;
    element[L"ID"] = _inBlockId;
    element[L"SourceFile"] = _sourceFile;
    element[L"SourceComp"] = _sourceComp;
    element[L"BeatPerMinute"] = _beatPerMinute;
    element[L"Runtime"] = _runtime;
    element[L"PlanStartTime"] = _planStartTime;
    element[L"StartTime"] = _startTime;
    element[L"StopTime"] = _stopTime;
    element[L"State"] = _state;
    element[L"AvailableMeasure"] = _availableMeasure;
    element[L"LastAirStartTime"] = static_cast<unsigned long>(_lastAirStartTime);
    // From here some members are written only when they differ from 0 or from empty text, which
    // keeps the stored object small.
    ElemAddIfNot<uint64_t>(element, L"DB_ModifyDT", _dbModifyDt, 0);
    ElemAddIfNot<int32_t>(element, L"JnglBtn", _jnglBtn, 0);
    ElemAddIfNot<std::wstring>(element, L"OwnerName", _ownerName, {});
    ElemAddIfNot<uint32_t>(element, L"PrimaryCat", _primaryCat, 0);
    ElemAddIfNot<std::wstring>(element, L"CDId", _cdId, {});
    ElemAddIfNot<uint32_t>(element, L"CDTrackId", _cdTrackId, 0);
    ElemAddIfNot<std::wstring>(element, L"LcCode", _lcCode, {});
    ElemAddIfNot<std::wstring>(element, L"Publisher", _publisher, {});
    ElemAddIfNot<std::wstring>(element, L"Rds", _rds, {});
    element[L"MaxTmStamp"] = static_cast<unsigned long>(_maxTmStamp);

    // auto&& binds to whatever the subscript gives, whether a reference into a JSON value or a
    // temporary from the text writer.
    auto&& fono = element[L"FONO_INFO"];
    fono.SetTypeObject();
    fono[L"Type"] = static_cast<uint32_t>(_phonoType);
    fono[L"RuntimePriority"] = _runtimePriority;
    ElemAddIfNot<std::wstring>(fono, L"FileName", _fileName, {});
    ElemAddIfNot<uint32_t>(fono, L"dbID", _dbId, 0);
    ElemAddIfNot<std::wstring>(fono, L"ID_Number", _idNumber, {});
    ElemAddIfNot<uint32_t>(fono, L"Version", _version, 0);
    if (_versionIsNull)
        fono[L"VersionIsNull"] = 1;
    ElemAddIfNot<std::wstring>(fono, L"DecroId", _decroId, {});
    ElemAddIfNot<int32_t>(fono, L"RadioID", _radioId, 0);
    ElemAddIfNot<int32_t>(fono, L"RemoteCmd", _remoteCmd, 0);
    ElemAddIfNot<int32_t>(fono, L"KeyFrame", _keyFrame, 0);
    ElemAddIfNot<uint32_t>(fono, L"ProtyagFirst", _protyagFirst, 0);
    ElemAddIfNot<uint32_t>(fono, L"ProtyagLast", _protyagLast, 0);
    ElemAddIfNot<int32_t>(fono, L"LeftRightCh", _leftRightCh, 0);
    ElemAddIfNot<uint32_t>(fono, L"CasseteStartFPS", _casseteStartFps, 0);
    ElemAddIfNot<uint32_t>(fono, L"CasseteLengthFPS", _casseteLengthFps, 0);
    if (_rotator)
        _rotator->GetToJson(fono[L"FONO_ROTATOR_INFO"]);
    if (_zoneInfo)
        _zoneInfo->GetToJson(fono[L"CN_ZoneInfo2"]);

    // Comes after the members above because the marking adds its marks to the "FONO_INFO" object
    // just filled. With a null marking, no rate, length or marks are written.
    if (_marking)
        _marking->GetToJson(element);
    if (_metadata)
        _metadata->GetToJson(element);
    if (!_rmtList.empty())
        RmtListToJson(element, _rmtList);
    if (_audioFormat)
        element[L"AudioFormat"] = *_audioFormat;
    if (_videoFormat)
        element[L"VideoFormat"] = *_videoFormat;
    if (_audioQualityResults)
        element[L"AudioQualityResults"] = *_audioQualityResults;
    if (_valStorage) {
        // The storage is the element's own: a const writer writes a changed copy of it.
        if constexpr (std::is_same_v<Json, JSON::Value>) {
            // The copy receives the current engine type, so a value changed since reading replaces
            // the one in the stored object, while _valStorage itself stays unchanged. Assigning
            // the copy must come first, or it would overwrite the type.
            JSON::Value& storage = element[L"ValStorage"];
            storage = *_valStorage;
            storage[L"Integration"][L"RotationEngineType"] = _rotationEngineType;
        } else {
            // The writer gets a plain pointer to this element, which therefore has to stay alive
            // until the callback has run.
            element[L"ValStorage"].SetWriter(JSON::ObjectType_Object, &MediaElem::_WriteValStorage, this);
        }
    }
    if (_extendedFields)
        element[L"ExtendedFields"] = *_extendedFields;
    if (!_userAttributes.empty()) {
        auto&& list = element[L"UserAttribs"][L"ELEM"];
        // A single attribute is written as the "ELEM" object itself and several as an array; a
        // null single attribute gives an empty object.
        if (_userAttributes.size() == 1) {
            if (const auto& attribute = _userAttributes.begin()->second)
                attribute->GetToJson(list);
            else
                list.SetTypeObject();
        } else {
            list.ReserveArray(_userAttributes.size());
            // Counts the attributes written, not the map entries, so a null entry leaves no hole
            // between its neighbours.
            unsigned long i = 0;
            for (const auto& [name, attribute] : _userAttributes)
                if (attribute)
                    attribute->GetToJson(list[i++]);
        }
    }
    _sourceInfo.GetToJson(element);
}

// A static function because the text writer takes a plain function with an untyped pointer. It
// dereferences _valStorage without a test, so it may be registered only when the storage exists,
// as _WriteJson does.
void MediaElem::_WriteValStorage(const void* self, std::wstring& out) {
    const MediaElem& element = *static_cast<const MediaElem*>(self);
    JSON::Value storage = *element._valStorage;
    storage[L"Integration"][L"RotationEngineType"] = element._rotationEngineType;
    storage.GetString(out);
}

void MediaElem::GetToJson(JSON::Value& element) const { _WriteJson(element); }

void MediaElem::GetToJson(impl::ElemJsonOut element) const { _WriteJson(element); }

std::wstring& MediaElem::GetToJsonText(std::wstring& out) const {
    // Uses the same template as the other two forms, so the text has the members that a JSON value
    // would get.
    return impl::ElemJsonWriter().WriteAfresh(out, [this](impl::ElemJsonOut& root) { _WriteJson(root); });
}

// Adding replaces an attribute already held under that name, whereas reading from JSON merges into
// it. The object is shared with the caller, and null is ignored.
void MediaElem::AddUserAttribute(const std::shared_ptr<UserAttribute>& attribute) {
    if (attribute)
        _userAttributes[attribute->GetName()] = attribute;
}

// A file keeper, when given, maps the stored path to the one to open. The marking is passed as the
// shared object and not as a copy, so the source and this element see the same marks; it may be
// null when the element had no readable marking.
std::shared_ptr<IMediaSourceWithMarking> MediaElem::OpenMediaElemForPlayback(const MediaElemPlayParams& params) const {
    const std::wstring path = params.fileKeeper ? params.fileKeeper->GetFilePathByOrigPath(_fileName) : _fileName;
    return CreateAudioVideoSourceWithMarking(path, _marking, params.framesPerBuffer, params.sampleRate,
                                             params.audioCodec, params.audioStreamId, params.videoCodec,
                                             params.videoStreamId);
}

// Opens the stored path itself, without a file keeper and without the marking. A path that is not
// local gives null and no attempt to open it.
std::shared_ptr<IMediaFile> MediaElem::OpenOriginalMediaFile() const {
    if (!impl::IsLocalMediaPath(_fileName))
        return nullptr;
    return OpenMediaFile(_fileName);
}

// ---- factories and helpers

std::shared_ptr<MediaElem> CreateMediaElemObject() { return std::make_shared<MediaElem>(); }

// Returns null when the reading fails, which includes an entry of type Invalid. JSON without
// "ELEM" gives a cleared element.
std::shared_ptr<MediaElem> CreateMediaElemObject(const JSON::Value& json, uint64_t index) {
    auto element = std::make_shared<MediaElem>();
    return element->SetFromJson(json, index) ? element : nullptr;
}

// The alternative key is tried only when the first is missing, so key wins when the object has
// both.
const JSON::Value* Find(const JSON::Value& object, std::wstring_view key, std::wstring_view altKey) {
    if (const JSON::Value* member = object.Find(key))
        return member;
    return object.Find(altKey);
}

template <class T>
void TryAddValue(JSON::Value& object, std::wstring_view key, const T& value, const T& def) {
    ElemAddIfNot(object, key, value, def);
}

// The template body is visible only in this source, so each type that other sources use needs an
// instantiation here; another type would fail at link time.
template void TryAddValue<std::wstring>(JSON::Value&, std::wstring_view, const std::wstring&, const std::wstring&);
template void TryAddValue<uint32_t>(JSON::Value&, std::wstring_view, const uint32_t&, const uint32_t&);
template void TryAddValue<int32_t>(JSON::Value&, std::wstring_view, const int32_t&, const int32_t&);
template void TryAddValue<uint64_t>(JSON::Value&, std::wstring_view, const uint64_t&, const uint64_t&);
template void TryAddValue<int64_t>(JSON::Value&, std::wstring_view, const int64_t&, const int64_t&);

}  // namespace media
