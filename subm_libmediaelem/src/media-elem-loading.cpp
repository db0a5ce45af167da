// The media element's meetings with the world other than its JSON object: a database record,
// the flat name/value map for export and the information of the file itself.
#include <cwchar>

#include "_libmediaelem-init.h"
#include "audio-format.h"
#include "db-media-elem-loader.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"
#include "local-media-path.h"
#include "md5/md5.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "mediafile/media-file-iface.h"
#include "phono-rotator-info.h"
#include "rubber-gain-list.h"
#include "text/text_conv.h"
#include "video-format.h"

namespace media {

namespace {

// Fills a MediaElem from a database record (SetFromDb) or from its media file (LoadFileInfo), and
// flattens a filled element into one map of strings (GetValuesMap). The two ways of filling are
// independent, and both install new metadata and marking objects instead of editing the old ones.
// SetFromDb and GetValuesMap share one JSON layout, a "root" object with five optional parts and
// the gain list, so a change to one side needs the same change on the other. CreateMediaElemObject
// is the path for a bare file name and needs no database.
const impl::LibraryInitTerm media_elem_loading_library_holder;
const fs::FsPointer media_elem_loading_fs_holder;

// Widens a UTF-8 column to UTF-16. OwnerName does not pass through here, because the loader is
// asked for it as a wide string.
std::wstring ElemLoadingUtf8(const std::shared_ptr<IDbMediaElemLoader>& loader, const char* column) {
    return text::UTF8_UTF16(loader->GetString(column, {}));
}

// The signed column value is reinterpreted as unsigned, so a stored -1 becomes 4294967295. Fields
// that can be negative, such as _radioId and _keyFrame, call GetInt directly instead.
uint32_t ElemLoadingInt(const std::shared_ptr<IDbMediaElemLoader>& loader, const char* column) {
    return static_cast<uint32_t>(loader->GetInt(column, 0));
}

}  // namespace

// The loader is dereferenced unchecked, so it must not be null. Metadata, marking and rotator are
// new objects afterwards, and a caller still holding the earlier pointers no longer sees this
// element's data.
void MediaElem::SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    auto metadata = CreateMediaMetadataObject();
    metadata->SetFromDb(loader);
    _metadata = std::move(metadata);
    auto marking = CreateMediaElemMarkingObject();
    marking->SetFromDb(loader);
    // Copied, not moved as the metadata is: the local pointer is needed again below, where the
    // gain list is set on this same object.
    _marking = marking;

    _dbId = ElemLoadingInt(loader, "ID");
    _phonoType = static_cast<PhonoElemType>(ElemLoadingInt(loader, "Type"));
    // Milliseconds, despite the field's name: GetRealOrPlannedDuration multiplies it by 0.001.
    _size = ElemLoadingInt(loader, "Duration");
    _fileName = ElemLoadingUtf8(loader, "FileName");
    _cmd = ElemLoadingInt(loader, "Cmd");
    _idNumber = ElemLoadingUtf8(loader, "ID_Number");
    _dbModifyDt = loader->GetUInt64("ModifyDate", 0);
    _cdId = ElemLoadingUtf8(loader, "CDId");
    _cdTrackId = ElemLoadingInt(loader, "CDTrackId");
    _lcCode = ElemLoadingUtf8(loader, "LcCode");
    _version = ElemLoadingInt(loader, "Version");
    _radioId = loader->GetInt("RadioID", 0);
    _remoteCmd = loader->GetInt("RemoteCmd", 0);
    _lastPlayTime = loader->GetUInt64("LastPlayTime", 0);
    _deleted = loader->GetInt("Deleted", 0) != 0;
    _publisher = ElemLoadingUtf8(loader, "Publisher");
    _rds = ElemLoadingUtf8(loader, "Rds");
    _cmd2 = ElemLoadingInt(loader, "Cmd2");
    _ownerName = loader->GetWString("OwnerName", {});
    _decroId = ElemLoadingUtf8(loader, "DecroId");
    _zyrOwner = ElemLoadingUtf8(loader, "ZYR_Owner");
    _zyrId = ElemLoadingInt(loader, "ZYR_ID");
    _zyrTmStamp = loader->GetUInt64("ZyrTmStamp", 0);
    _crc32 = ElemLoadingInt(loader, "CRC32");
    _textSizeMs = ElemLoadingInt(loader, "TextSizeMs");
    // The names cross here: column "PhonoType" fills _elemType, while _phonoType comes from column
    // "Type". GetValuesMap keeps the same pairing.
    _elemType = static_cast<MediaElemType>(ElemLoadingInt(loader, "PhonoType"));
    _keyFrame = loader->GetInt("KeyFrame", 0);
    _protyagFirst = ElemLoadingInt(loader, "ProtyagFirst");
    _protyagLast = ElemLoadingInt(loader, "ProtyagLast");
    _leftRightCh = loader->GetInt("LeftRightCh", 0);
    _casseteStartFps = ElemLoadingInt(loader, "CasseteStartFPS");
    _casseteLengthFps = ElemLoadingInt(loader, "CasseteLengthFPS");
    _backupTapeName = ElemLoadingUtf8(loader, "BackupTapeName");
    _backupTimeCode = ElemLoadingInt(loader, "BackupTimeCode");
    _backupLength = ElemLoadingInt(loader, "BackupLength");
    _maxTmStamp = loader->GetUInt64("tmstamp", 0);

    const std::wstring ncRoot = ElemLoadingUtf8(loader, "nc_root");
    JSON::Value parsed;
    bool parsedOk = false;
    // An empty column skips the parser and leaves parsedOk false, so a record without this text is
    // an ordinary case and not a parse error.
    if (!ncRoot.empty()) {
        // Text that is not JSON is ignored, like text without "root".
        try {
            parsedOk = JSON::Value::Parse(std::wstring_view(ncRoot), parsed);
        } catch (const JSON::Exception&) {
            parsedOk = false;
        }
    }
    if (parsedOk && parsed.Type() == JSON::ObjectType_Object) {
        const JSON::Value* root = parsed.Find(L"root");
        if (root && root->Type() == JSON::ObjectType_Object) {
            // Pairs each member name with the address of the field that receives it, so one loop
            // can assign them all. GetValuesMap holds the same five names for writing; a new part
            // belongs in both tables.
            const std::pair<const wchar_t*, std::shared_ptr<JSON::Value>*> parts[] = {
                {L"ValStorage", &_valStorage},
                {L"ExtendedFields", &_extendedFields},
                {L"AudioFormat", &_audioFormat},
                {L"VideoFormat", &_videoFormat},
                {L"AudioQualityResults", &_audioQualityResults},
            };
            for (const auto& [name, part] : parts) {
                const JSON::Value* member = root->Find(name);
                // A member that is absent or not an object leaves the field as it was. A found one
                // gets its own Value, because parsed ends with this function.
                if (member && member->Type() == JSON::ObjectType_Object)
                    *part = std::make_shared<JSON::Value>(*member);
            }
            const JSON::Value* gains = root->Find(L"GainList");
            if (gains && gains->Type() == JSON::ObjectType_Object) {
                // A rate of 0 or below would put every point at position 0.
                const int32_t rate = loader->GetInt("Freq", 0);
                if (rate > 0) {
                    auto list = std::make_shared<RubberGainList>();
                    // The cast relies on the check above: a rate of -1 would turn into 4294967295.
                    list->SetFromJson(*gains, static_cast<unsigned>(rate));
                    marking->SetRubberGainList(std::move(list));
                }
            }
        }
    }

    auto rotator = std::make_shared<PhonoRotatorInfo>();
    _rotator = rotator;
    rotator->SetFromDb(loader);

    RmtListFromString(loader->GetString("RmtList", {}), _rmtList);
}

// Later writes win: plain fields come first, then metadata, marking and rotator, and nc_root with
// its digest last. If the metadata map held "FileName", for example, its value would replace
// _fileName.
std::map<std::string, std::wstring> MediaElem::GetValuesMap() const {
    std::map<std::string, std::wstring> values;
    const auto u32 = [](uint32_t v) { return std::to_wstring(v); };
    const auto i32 = [](int32_t v) { return std::to_wstring(v); };
    std::string rmtText;
    RmtListToString(_rmtList, rmtText);

    values["DbId"] = u32(_dbId);
    values["Type"] = u32(static_cast<uint32_t>(_phonoType));
    values["Duration"] = u32(_size);
    values["FileName"] = _fileName;
    values["Cmd"] = u32(_cmd);
    values["RadioID"] = i32(_radioId);
    values["RemoteCmd"] = i32(_remoteCmd);
    values["CDId"] = _cdId;
    values["CDTrackId"] = u32(_cdTrackId);
    values["ID_Number"] = _idNumber;
    values["RmtList"] = text::UTF8_UTF16(rmtText);
    values["ZYR_Owner"] = _zyrOwner;
    // Version 0 is exported as the text NULL, whereas 7 gives "7".
    values["Version"] = _version == 0 ? std::wstring(L"NULL") : u32(_version);
    values["ZYR_ID"] = u32(_zyrId);
    values["CRC32"] = u32(_crc32);
    values["SubjText"] = _subjText;
    values["CasseteStartFPS"] = u32(_casseteStartFps);
    values["CasseteLengthFPS"] = u32(_casseteLengthFps);
    values["BackupTapeName"] = _backupTapeName;
    values["BackupTimeCode"] = u32(_backupTimeCode);
    values["KeyFrame"] = i32(_keyFrame);
    values["LcCode"] = _lcCode;
    values["Publisher"] = _publisher;
    values["Rds"] = _rds;
    values["Cmd2"] = u32(_cmd2);
    values["TextSizeMs"] = u32(_textSizeMs);
    values["PhonoType"] = u32(static_cast<uint32_t>(_elemType));
    values["OwnerName"] = _ownerName;
    values["ZyrTmStamp"] = std::to_wstring(static_cast<unsigned long>(_zyrTmStamp));
    values["DecroId"] = _decroId;

    if (_metadata)
        for (auto& [key, value] : _metadata->GetValuesMap())
            values[key] = value;

    if (_marking) {
        JSON::Value scratch;
        scratch.SetTypeObject();
        _marking->GetToJson(scratch);
        // Nested objects are skipped because they have no single number to export; FONO_INFO is
        // opened separately below.
        scratch.EnumSubObjects([&values](const std::wstring& key, const JSON::Value& member) {
            if (member.Type() != JSON::ObjectType_Object)
                values[text::UTF16_UTF8(key)] = std::to_wstring(static_cast<long>(member));
        });
        if (const JSON::Value* fono = scratch.Find(L"FONO_INFO"); fono && fono->Type() == JSON::ObjectType_Object) {
            // These members land in the same flat map without a prefix, so one that shares a name
            // with an earlier key replaces it. Types other than integer and double are left out.
            fono->EnumSubObjects([&values](const std::wstring& key, const JSON::Value& member) {
                if (member.Type() == JSON::ObjectType_Integer) {
                    values[text::UTF16_UTF8(key)] = std::to_wstring(static_cast<long>(member));
                } else if (member.Type() == JSON::ObjectType_Double) {
                    // "%f" prints large values in full: the greatest double has 309 digits before
                    // the point, which with sign, point, six decimals and terminator makes 318
                    // characters, so 512 are enough. A value of 1.5 gives "1.500000" where the
                    // locale's decimal sign is a point.
                    wchar_t buffer[512];
                    std::swprintf(buffer, std::size(buffer), L"%f", static_cast<double>(member));
                    values[text::UTF16_UTF8(key)] = buffer;
                }
            });
        }
    }

    if (_rotator)
        for (auto& [key, value] : _rotator->GetValuesMap())
            values[key] = value;

    JSON::Value scratch;
    // The "root" wrapper is required, since SetFromDb ignores text without it.
    JSON::Value& root = scratch[L"root"];
    root.SetTypeObject();
    const std::pair<const wchar_t*, const std::shared_ptr<JSON::Value>*> parts[] = {
        {L"AudioFormat", &_audioFormat},
        {L"VideoFormat", &_videoFormat},
        {L"AudioQualityResults", &_audioQualityResults},
        {L"ValStorage", &_valStorage},
        {L"ExtendedFields", &_extendedFields},
    };
    for (const auto& [name, part] : parts)
        if (*part)
            root[name] = **part;
    // The list is written at the marking's own rate, but SetFromDb reads it at the record's Freq,
    // so the two must agree for the points to keep their positions.
    if (_marking)
        if (const auto gains = _marking->GetRubberGainList())
            gains->GetToJson(root[L"GainList"], _marking->GetFreq());
    const std::wstring ncRoot = scratch.GetString();
    values["nc_root"] = ncRoot;
    // The digest is taken from the very string stored above, so any change in how the JSON is
    // written changes it too.
    values["nc_root_md5"] = text::UTF8_UTF16(cmn::CalculateMD5StringHash(ncRoot.c_str()));
    return values;
}

// Returns false before touching any field when the file cannot be opened, so the element then
// keeps its earlier state.
bool MediaElem::LoadFileInfo() {
    const std::shared_ptr<IMediaFile> file = OpenOriginalMediaFile();
    if (!file)
        return false;
    _metadata = file->GetFileMetadata();
    _sourceDuration = file->GetMediaDuration();
    _sourceByteSize = file->GetFileByteSize();
    _sourceLastWrite = static_cast<uint64_t>(file->GetFileLastWriteTimestamp());

    // One slot per stream: a stream without a format keeps an empty string, so an index here is
    // still the stream number. With three streams and no format for the second, slot 2 still
    // describes the third.
    _sourceAudioFmt.resize(file->GetNumberOfStreams(MediaType::Audio));
    for (size_t i = 0; i < _sourceAudioFmt.size(); ++i) {
        const auto format = file->GetOriginAudioFormat(i);
        _sourceAudioFmt[i] = format ? format->GetCodecDecriptionString() : std::wstring();
    }
    _sourceVideoFmt.resize(file->GetNumberOfStreams(MediaType::Video));
    for (size_t i = 0; i < _sourceVideoFmt.size(); ++i) {
        const auto format = file->GetOriginVideoFormat(i);
        _sourceVideoFmt[i] = format ? format->GetCodecDecriptionString() : std::wstring();
    }

    // Without a format for the first audio stream the marking stays as it was. Otherwise a new one
    // drops earlier fades and gains; it needs the source duration because the fade-out is placed
    // back from the source's end.
    if (const auto format = file->GetOriginAudioFormat(0)) {
        auto marking = CreateMediaElemMarkingObject();
        marking->SetSourceDuration(_sourceDuration);
        marking->SetFreq(format->GetSampleFrequency());
        marking->SetFadeInType(FadeType::Linear);
        marking->SetFadeOutType(FadeType::Linear);
        _marking = std::move(marking);
    }
    if (_metadata && _metadata->GetName().empty())
        _metadata->SetName(fs::GetLastName(std::wstring_view(_fileName)));
    // Unlike the metadata, an existing rotator is kept, so values read from the database survive
    // loading the file.
    if (!_rotator)
        _rotator = std::make_shared<PhonoRotatorInfo>();
    return true;
}

// In seconds. The marking decides whenever there is one, even if its duration is 0; otherwise a
// _size of 2500 gives 2.5.
double MediaElem::GetRealOrPlannedDuration() const {
    return _marking ? _marking->GetDuration() : _size * 0.001;
}

// Yields null when the file cannot be opened, so callers must test the result.
std::shared_ptr<MediaElem> CreateMediaElemObject(const std::wstring& filePath) {
    auto element = std::make_shared<MediaElem>(filePath);
    return element->LoadFileInfo() ? element : nullptr;
}

}  // namespace media
