/*
 * Holds a block of playlist elements with its commands, clone data and value storage, and turns it
 * into JSON and back. Reading clears the block, then fills it from one object. Writing goes
 * through a single template that serves both the JSON tree and the direct text writer, so the two
 * forms share one list of members. Times are seconds in memory and whole milliseconds in JSON.
 * Elements get their in-block ids from a counter that is itself stored with the block, so
 * numbering goes on after a reload. The name tables for block type and behaviour exist only
 * between the module's init and term calls; outside that span the name functions answer with fixed
 * fallbacks.
 */
#include "media-elems-block.h"

#include <cmath>
#include <type_traits>

#include "_libmediaelem-modules.h"
#include "elem-json-read.h"
#include "elem-json-write.h"
#include "fs/FileSystem.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "text/EnumConvert.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_elems_block_library_holder;
const fs::FsPointer media_elems_block_fs_holder;

cmn::EnumConvert* MediaElemBlockTypeEnumConvertor = nullptr;
cmn::EnumConvert* MediaElemBlockBehaviourEnumConvertor = nullptr;

using impl::ElemJsonI32;
using impl::ElemJsonI64;
using impl::ElemJsonText;
using impl::ElemJsonU32;

// Getters that return a reference use this when there is nothing to refer to; a local or temporary
// string would leave the caller with a dangling reference.
const std::wstring& BlockEmptyText() {
    // Never freed, so that it outlives every block even during static destruction.
    static const std::wstring& empty = *new std::wstring();
    return empty;
}

// 4007 in the JSON becomes about 4.007 here. BlockSecondsToMs is the inverse and absorbs the
// rounding error that this multiplication can introduce.
double BlockMsToSeconds(const JSON::Value& json, std::wstring_view key) {
    return static_cast<double>(ElemJsonI64(json, key)) * 0.001;
}

// Whole milliseconds toward zero, tolerant of the error that seconds held as double carry: a
// time read as 4007 ms is written back as 4007, not 4006.
long BlockSecondsToMs(double seconds) {
    // The sign is taken off before floor, which would otherwise round negative times away from
    // zero: -1.0005 s is -1000.5 ms, floor of the magnitude gives 1000, and the result is -1000.
    // The tolerance is a millionth of a millisecond, so 1.9999999 ms counts as 2 while 1.9995 ms
    // stays 1.
    const double ms = seconds * 1000.0;
    const double whole = std::floor(std::fabs(ms) + 1e-6);
    return static_cast<long>(ms < 0 ? -whole : whole);
}

// Leaves the member out for zero instead of writing 0. The value is taken as unsigned 64-bit, so a
// signed 32-bit caller has to cast to uint32_t first or a negative number would be widened to 64
// bits.
template <class Json>
void BlockAddIfNotZero(Json& json, std::wstring_view key, uint64_t value) {
    if (value != 0)
        json[key] = static_cast<unsigned long>(value);
}

// An empty text is left out altogether. Works for both output kinds, since it needs nothing but
// assignment through operator[].
template <class Json>
void BlockAddIfNotEmpty(Json& json, std::wstring_view key, const std::wstring& value) {
    if (!value.empty())
        json[key] = value;
}

// The text of "ELEM" as the tree's writer gives it: the one element's object (empty for a null
// entry), or the array of the elements that are not null. One record serves every element, so
// that its room is reused.
void BlockWriteElementsText(const void* context, std::wstring& out) {
    // The context arrives untyped and must be the address of exactly this vector type; _WriteJson
    // passes its _elements. The vector has to stay alive and unchanged until the text has been
    // produced.
    const auto& elements = *static_cast<const std::vector<std::shared_ptr<MediaElem>>*>(context);
    impl::ElemJsonWriter text;
    const auto write = [&text, &out](const MediaElem& element) {
        text.WriteAfresh(out, [&element](impl::ElemJsonOut& root) { element.GetToJson(root); });
    };
    // One entry is written without brackets, matching the form SetFromJson accepts for a block of
    // one element.
    if (elements.size() == 1) {
        if (elements.front())
            write(*elements.front());
        else
            out.append(L"{}");
        return;
    }
    out.push_back(L'[');
    const size_t begin = out.size();
    // Counts the elements actually written, not the index. A null first entry therefore causes no
    // leading comma, and a list of several nulls comes out as [].
    size_t written = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (!elements[i])
            continue;
        if (written != 0)
            out.push_back(L',');
        write(*elements[i]);
        // Elements of a block are much alike: room for the rest at the first one's length and
        // an eighth, so that the text is not copied again near its end.
        if (++written == 1) {
            // The added 1 is for the comma before each further element. With 10 entries and a
            // first one of 799 characters, each is 800, an eighth more makes 900, and room for 9 *
            // 900 + 1 more characters is reserved, the last one for the closing bracket. Null
            // entries still ahead are counted too, which only reserves more than needed.
            const size_t each = out.size() - begin + 1;
            out.reserve(out.size() + (each + each / 8) * (elements.size() - i - 1) + 1);
        }
    }
    out.push_back(L']');
}

// Reads through the signed 64-bit reader and reinterprets the result, so a stored -1 becomes the
// largest unsigned value.
uint64_t BlockJsonU64(const JSON::Value& json, std::wstring_view key) {
    return static_cast<uint64_t>(ElemJsonI64(json, key));
}

}  // namespace

namespace impl {

// Fills the table that both type functions consult, one for value to name and one for name to
// value. A type missing here has no name to convert to or from.
void init_media_elem_block_type_dictionary() {
    MediaElemBlockTypeEnumConvertor = new cmn::EnumConvert({
        {0, L"Invalid"},
        {1, L"Advert"},
        {2, L"News"},
        {4, L"Program"},
        {16, L"Music"},
        {0x40000000, L"Regular"},
    });
}

// Has to run before the name functions can give real answers, and is paired with
// term_module_media_elem_block, which frees both tables.
void init_module_media_elem_block() {
    init_media_elem_block_type_dictionary();
    MediaElemBlockBehaviourEnumConvertor = new cmn::EnumConvert({
        {-1, L"Unknown"},
        {0, L"BroadCast"},
        {1, L"Retranslation"},
        {2, L"Repeat"},
    });
}

void term_module_media_elem_block() {
    delete MediaElemBlockTypeEnumConvertor;
    delete MediaElemBlockBehaviourEnumConvertor;
    // Reset to null so that a name lookup after termination takes its fallback instead of reading
    // a freed table.
    MediaElemBlockTypeEnumConvertor = nullptr;
    MediaElemBlockBehaviourEnumConvertor = nullptr;
}

}  // namespace impl

const std::wstring& MediaElemBlockTypeToName(MediaElemBlockType value) {
    // Allocated once and not freed, because the function hands out a reference that callers may
    // still hold during static destruction.
    static const std::wstring& invalid = *new std::wstring(L"Invalid");
    return MediaElemBlockTypeEnumConvertor ? MediaElemBlockTypeEnumConvertor->ToName(value) : invalid;
}

// Two different fallbacks apply: Invalid is the default given to the table for the lookup, while
// Regular is returned when the table does not exist.
MediaElemBlockType MediaElemBlockTypeNameToEnum(const std::wstring& name) {
    return MediaElemBlockTypeEnumConvertor
               ? MediaElemBlockTypeEnumConvertor->ToValue(name, MediaElemBlockType::Invalid)
               : MediaElemBlockType::Regular;
}

const std::wstring& MediaElemBlockBehaviourToName(MediaElemBlockBehaviour value) {
    static const std::wstring& unknown = *new std::wstring(L"Unknown");
    return MediaElemBlockBehaviourEnumConvertor ? MediaElemBlockBehaviourEnumConvertor->ToName(value) : unknown;
}

// As with the types, the fallbacks differ: BroadCast is the default for the lookup in the table,
// Unknown the answer without a table.
MediaElemBlockBehaviour MediaElemBlockBehaviourNameToEnum(const std::wstring& name) {
    return MediaElemBlockBehaviourEnumConvertor
               ? MediaElemBlockBehaviourEnumConvertor->ToValue(name, MediaElemBlockBehaviour::BroadCast)
               : MediaElemBlockBehaviour::Unknown;
}

// ---- block command

void BlockCmd::Clear() {
    _channel = _type = 0;
    _cmd.clear();
}

template <class Json>
void BlockCmd::_WriteJson(Json& json) const {
    // A command owns its whole JSON object, so whatever the target held is dropped first.
    // BlockCloneInfo must not do this, as it writes into the block's object.
    json.Clear();
    json[L"Chan"] = _channel;
    json[L"Type"] = _type;
    json[L"Cmd"] = _cmd;
}

void BlockCmd::GetToJson(JSON::Value& json) const { _WriteJson(json); }

void BlockCmd::GetToJson(impl::ElemJsonOut json) const { _WriteJson(json); }

bool BlockCmd::SetFromJson(const JSON::Value& json) {
    Clear();
    // A value that is no object is not an error: the command is left cleared and the result is
    // still true.
    if (json.Type() != JSON::ObjectType_Object)
        return true;
    _channel = ElemJsonU32(json, L"Chan");
    _type = ElemJsonU32(json, L"Type");
    _cmd = ElemJsonText(json, L"Cmd");
    return true;
}

std::shared_ptr<BlockCmd> CreateBlockCmdObject(const JSON::Value& json) {
    auto command = std::make_shared<BlockCmd>();
    return command->SetFromJson(json) ? command : nullptr;
}

// ---- clone info

void BlockCloneInfo::Clear() {
    _cloneActive = false;
    _sourceBlockDbId = 0;
    _cloneSourceFileTime = 0;
    _cloneRepeaterCrc = 0;
}

template <class Json>
void BlockCloneInfo::_WriteJson(Json& json) const {
    // Adds to the target without clearing it. The target is the block's own object, already filled
    // by MediaElemsBlock::_WriteJson, and a Clear here would wipe those members.
    json[L"CloneActive"] = _cloneActive;
    json[L"SourceBlockDbId"] = _sourceBlockDbId;
    json[L"CloneSourceFileTime"] = static_cast<long>(_cloneSourceFileTime);
    json[L"CloneRepeaterCrc"] = _cloneRepeaterCrc;
}

void BlockCloneInfo::GetToJson(JSON::Value& json) const { _WriteJson(json); }

void BlockCloneInfo::GetToJson(impl::ElemJsonOut json) const { _WriteJson(json); }

bool BlockCloneInfo::SetFromJson(const JSON::Value& json) {
    Clear();
    if (json.Type() != JSON::ObjectType_Object)
        return true;
    // Only literals and numbers are converted to bool; with a text, array or object the flag keeps
    // the false set by Clear.
    if (const JSON::Value* active = json.Find(L"CloneActive")) {
        const auto type = active->Type();
        if (type == JSON::ObjectType_Literal || type == JSON::ObjectType_Integer || type == JSON::ObjectType_Double)
            _cloneActive = static_cast<bool>(*active);
    }
    _sourceBlockDbId = ElemJsonU32(json, L"SourceBlockDbId");
    _cloneSourceFileTime = ElemJsonI64(json, L"CloneSourceFileTime");
    _cloneRepeaterCrc = ElemJsonU32(json, L"CloneRepeaterCrc");
    return true;
}

// SetFromJson returns true on every path, so a block that was read gets a clone info object even
// when its JSON has no clone members. Ask IsCloneBlock, not the pointer, whether a block is a
// clone.
std::shared_ptr<BlockCloneInfo> CreateBlockCloneInfoObject(const JSON::Value& json) {
    auto info = std::make_shared<BlockCloneInfo>();
    return info->SetFromJson(json) ? info : nullptr;
}

// An empty value means removal of the key. The storage is created on the first non-empty value, so
// clearing a key in a block without storage leaves the pointer null. The change is made in place
// and shows in every holder of the same storage object.
void SetValStorageVal(std::shared_ptr<JSON::Value>& storage, std::wstring_view key, std::wstring_view value) {
    if (!value.empty()) {
        if (!storage)
            storage = std::make_shared<JSON::Value>();
        (*storage)[key] = value;
    } else if (storage) {
        storage->Delete(key);
    }
}

// ---- block

MediaElemsBlock::MediaElemsBlock() : _usage("MediaElemsBlock") {}

// Copies the pointers, not what they point to: elements, commands and value storage are shared
// with the source. Use Clone for an independent block.
MediaElemsBlock::MediaElemsBlock(const MediaElemsBlock& other) = default;

MediaElemsBlock::~MediaElemsBlock() = default;

// Lets go of the elements without altering them, so other holders can keep using them. Not every
// default is zero: the id counter and the list type start at 1 and the behaviour at Unknown.
void MediaElemsBlock::Clear() {
    _dbId = 0;
    _name.clear();
    _fileName.clear();
    _type = MediaElemBlockType::Invalid;
    _elements.clear();
    _commands.clear();
    _cloneInfo.reset();
    _rmtList.clear();
    _flags = 0;
    _valStorage.reset();
    _plannedBegin = _plannedDuration = _realBlockSize = _deltaTimeMin = _deltaTimeMax = 0;
    _dateTime = 0;
    _retrChanNum = 0;
    _retrFlags = 0;
    _dbTimestamp = 0;
    _scheduleId = 0;
    _blockVersion = 0;
    // Starting at 1 keeps new ids apart from 0, the value an element has before it joins a block.
    _curId = 1;
    _lastOperId.clear();
    _plistType = 1;
    _behaviour = MediaElemBlockBehaviour::Unknown;
    _jnglBtn = 0;
    _lastSendTime = 0;
    _zyrFileId = _zyrId = 0;
    _zyrOwner.clear();
    _casseteLengthFps = _casseteStartFps = 0;
    for (std::wstring* text : {&_media, &_templateName, &_comment, &_description, &_repeatScheduleName})
        text->clear();
    _repeatIntervalBegin = 0;
}

// Returns false for a value that is no object, for a bad element list or command entry, or for a
// block of invalid type. Since the block is cleared first and filled as reading goes on, false can
// leave it partly filled; the former content is gone in any case.
bool MediaElemsBlock::SetFromJson(const JSON::Value& json) {
    Clear();
    if (json.Type() != JSON::ObjectType_Object)
        return false;
    bool ok = true;

    if (const JSON::Value* list = json.Find(L"ELEM")) {
        // A single object counts as one element and an array as its length. Any other kind marks
        // the read as failed but does not stop it, so the remaining members are still filled.
        size_t count = 0;
        if (list->Type() == JSON::ObjectType_Object)
            count = 1;
        else if (list->Type() == JSON::ObjectType_Array)
            count = list->ArraySize();
        else
            ok = false;
        _elements.resize(count);
        for (size_t i = 0; i < count; ++i) {
            // The whole block object is passed, because CreateMediaElemObject looks up "ELEM"
            // itself. An element that fails leaves a null at its index, so the others keep their
            // positions; code that walks _elements has to expect nulls.
            _elements[i] = CreateMediaElemObject(json, i);
            if (!_elements[i])
                ok = false;
        }
    }

    _dbId = ElemJsonU32(json, L"BlockID");
    _behaviour = static_cast<MediaElemBlockBehaviour>(ElemJsonU32(json, L"Behaviour"));
    _type = static_cast<MediaElemBlockType>(ElemJsonU32(json, L"Type"));
    _flags = ElemJsonU32(json, L"Flags");
    _retrChanNum = ElemJsonU32(json, L"RetrChanNum");
    _retrFlags = ElemJsonU32(json, L"RetrFlags");
    _scheduleId = ElemJsonU32(json, L"ScheduleID");
    _blockVersion = ElemJsonU32(json, L"BlockVersion");
    // The default of 1 here and for "PListType" agrees with Clear, so JSON without these members
    // gives the same values as a cleared block.
    _curId = ElemJsonU32(json, L"CurId", 1);
    _plistType = ElemJsonU32(json, L"PListType", 1);
    _jnglBtn = ElemJsonU32(json, L"JnglBtn");
    _zyrFileId = ElemJsonU32(json, L"ZyrFileID");
    _zyrId = ElemJsonU32(json, L"ZyrID");

    _name = ElemJsonText(json, L"Name");
    _fileName = ElemJsonText(json, L"FileName");
    _lastOperId = ElemJsonText(json, L"LastOperId");
    _zyrOwner = ElemJsonText(json, L"ZyrOwner");
    _media = ElemJsonText(json, L"Media");
    _templateName = ElemJsonText(json, L"TemplateName");
    _comment = ElemJsonText(json, L"Comment");
    _description = ElemJsonText(json, L"Description");
    _repeatScheduleName = ElemJsonText(json, L"RepeatScheduleName");

    // Stored in milliseconds, held in seconds: a "Size" of 180000 becomes a planned duration of
    // 180.
    _plannedBegin = BlockMsToSeconds(json, L"Time");
    _plannedDuration = BlockMsToSeconds(json, L"Size");
    _realBlockSize = BlockMsToSeconds(json, L"RealBlockSize");
    _deltaTimeMin = BlockMsToSeconds(json, L"DeltaTimeMin");
    _deltaTimeMax = BlockMsToSeconds(json, L"DeltaTimeMax");

    _dateTime = BlockJsonU64(json, L"DateTime");
    _dbTimestamp = BlockJsonU64(json, L"BlockTimestamp");
    _lastSendTime = BlockJsonU64(json, L"LastSendTime");
    _casseteLengthFps = BlockJsonU64(json, L"CasseteLengthFPS");
    _casseteStartFps = BlockJsonU64(json, L"CasseteStartFPS");
    _repeatIntervalBegin = ElemJsonI32(json, L"RepeatIntervalBegin");

    // Takes its own copy, so later changes through the setters do not reach the JSON that was
    // read.
    if (const JSON::Value* storage = json.Find(L"ValStorage"))
        _valStorage = std::make_shared<JSON::Value>(*storage);

    if (const JSON::Value* commands = json.Find(L"CmdArr")) {
        // Throws for a "CmdArr" that is no object.
        if (const JSON::Value* list = commands->Find(L"BlkCmd")) {
            if (list->Type() == JSON::ObjectType_Array) {
                const size_t count = list->ArraySize();
                // All slots start out null. An undefined entry keeps its null, and the commands
                // after it keep their index.
                _commands.resize(count);
                for (size_t i = 0; i < count; ++i) {
                    const JSON::Value& entry = (*list)[static_cast<unsigned long>(i)];
                    // An entry of any other defined kind ends the read at once: later commands
                    // stay null, and the remote-control list and clone info keep their cleared
                    // state.
                    if (entry.Type() == JSON::ObjectType_Object)
                        _commands[i] = CreateBlockCmdObject(entry);
                    else if (entry.Type() != JSON::ObjectType_Undefined)
                        return false;
                }
            } else if (list->Type() == JSON::ObjectType_Object) {
                _commands.push_back(CreateBlockCmdObject(*list));
            }
        }
    }

    RmtListFromJson(json, _rmtList);
    // The clone members lie directly in the block's object, not in one of their own, hence the
    // whole JSON is handed over.
    _cloneInfo = CreateBlockCloneInfoObject(json);
    // The type is checked last, so a block of invalid type has all its members filled although the
    // result is false.
    return ok && _type != MediaElemBlockType::Invalid;
}

// Compiled once for JSON::Value and once for the text writer. A member added here appears in both
// outputs, but it also needs its counterpart in SetFromJson, Clear and, if it is held by pointer,
// _DeepCloneMembers.
template <class Json>
void MediaElemsBlock::_WriteJson(Json& json) const {
    json.Clear();
    json.SetTypeObject();
    json[L"BlockID"] = _dbId;
    json[L"Type"] = static_cast<uint32_t>(_type);
    json[L"Flags"] = _flags;
    json[L"RetrChanNum"] = _retrChanNum;
    json[L"RetrFlags"] = _retrFlags;
    json[L"ScheduleID"] = _scheduleId;
    json[L"BlockVersion"] = _blockVersion;
    json[L"CurId"] = _curId;
    json[L"PListType"] = _plistType;
    json[L"Behaviour"] = static_cast<uint32_t>(_behaviour);
    json[L"Name"] = _name;
    json[L"FileName"] = _fileName;
    json[L"LastOperId"] = _lastOperId;
    json[L"DateTime"] = static_cast<unsigned long>(_dateTime);
    json[L"BlockTimestamp"] = static_cast<unsigned long>(_dbTimestamp);
    json[L"Time"] = BlockSecondsToMs(_plannedBegin);
    json[L"Size"] = BlockSecondsToMs(_plannedDuration);
    json[L"DeltaTimeMin"] = BlockSecondsToMs(_deltaTimeMin);
    json[L"DeltaTimeMax"] = BlockSecondsToMs(_deltaTimeMax);
    json[L"RealBlockSize"] = BlockSecondsToMs(_realBlockSize);

    BlockAddIfNotZero(json, L"JnglBtn", _jnglBtn);
    BlockAddIfNotZero(json, L"ZYR_FileID", _zyrFileId);
    BlockAddIfNotZero(json, L"ZYR_ID", _zyrId);
    // The cast to 32 bits comes before the widening to 64: -1 is passed on as 4294967295, not as a
    // 64-bit value with all bits set.
    BlockAddIfNotZero(json, L"RepeatIntervalBegin", static_cast<uint32_t>(_repeatIntervalBegin));
    BlockAddIfNotZero(json, L"LastSendTime", _lastSendTime);
    BlockAddIfNotZero(json, L"CasseteStartFPS", _casseteStartFps);
    BlockAddIfNotZero(json, L"CasseteLengthFPS", _casseteLengthFps);
    BlockAddIfNotEmpty(json, L"ZYR_Owner", _zyrOwner);
    BlockAddIfNotEmpty(json, L"Media", _media);
    BlockAddIfNotEmpty(json, L"Template", _templateName);
    BlockAddIfNotEmpty(json, L"Comment", _comment);
    BlockAddIfNotEmpty(json, L"Description", _description);
    BlockAddIfNotEmpty(json, L"RepeatScheduleName", _repeatScheduleName);

    // Both branches give the same shape: no member for an empty block, a bare object for one
    // element, an array without the nulls for more. The tree needs the elements as values at once,
    // whereas the text writer only takes a callback.
    if constexpr (std::is_same_v<Json, JSON::Value>) {
        if (_elements.size() == 1) {
            JSON::Value& one = json[L"ELEM"];
            if (_elements.front())
                _elements.front()->GetToJson(one);
            else
                one.SetTypeObject();
        } else if (!_elements.empty()) {
            JSON::Value& list = json[L"ELEM"];
            list.ReserveArray(_elements.size());
            // Advances only for elements that are written, so nulls leave no holes: with the
            // second of three entries null, the first goes to 0 and the third to 1. Positions
            // after a reload can therefore be lower than before.
            unsigned long i = 0;
            for (const auto& element : _elements)
                if (element)
                    element->GetToJson(list[i++]);
        }
    } else if (!_elements.empty()) {
        // The elements are the bulk of the text: each is written when its turn comes, through
        // one reused record, rather than all held at once.
        json[L"ELEM"].SetWriter(_elements.size() == 1 ? JSON::ObjectType_Object : JSON::ObjectType_Array,
                                &BlockWriteElementsText, &_elements);
    }

    if (_commands.size() == 1) {
        // Nested as "CmdArr" / "BlkCmd", the path SetFromJson follows. The forwarding reference
        // binds to whatever operator[] returns for either kind of output.
        auto&& one = json[L"CmdArr"][L"BlkCmd"];
        if (_commands.front())
            _commands.front()->GetToJson(one);
        else
            one.SetTypeObject();
    } else if (!_commands.empty()) {
        auto&& list = json[L"CmdArr"][L"BlkCmd"];
        list.ReserveArray(_commands.size());
        unsigned long i = 0;
        for (const auto& command : _commands)
            if (command)
                command->GetToJson(list[i++]);
    }

    if (_cloneInfo)
        _cloneInfo->GetToJson(json);
    if (!_rmtList.empty())
        RmtListToJson(json, _rmtList);
    // Assigned as a copy into the output; the block keeps its own storage.
    if (_valStorage)
        json[L"ValStorage"] = *_valStorage;
}

void MediaElemsBlock::GetToJson(JSON::Value& json) const { _WriteJson(json); }

// The members are written inside the callback while WriteAfresh runs, so this block and the
// element vector that the "ELEM" writer points to are still alive when they are read.
std::wstring& MediaElemsBlock::GetToJsonText(std::wstring& out) const {
    return impl::ElemJsonWriter().WriteAfresh(out, [this](impl::ElemJsonOut& root) { _WriteJson(root); });
}

// The caller owns the returned object. The copy constructor first shares every held part, and
// _DeepCloneMembers then replaces those parts with copies.
MediaElemsBlock* MediaElemsBlock::Clone() const {
    auto* copy = new MediaElemsBlock(*this);
    copy->_DeepCloneMembers();
    return copy;
}

// Meant for a fresh copy: it swaps this block's pointers for new objects and leaves the shared
// originals untouched. Null entries stay null, so positions match the source. A new pointer member
// has to be added here, or clones will share it.
void MediaElemsBlock::_DeepCloneMembers() {
    if (_valStorage)
        _valStorage = std::make_shared<JSON::Value>(*_valStorage);
    for (auto& command : _commands)
        if (command)
            command = std::make_shared<BlockCmd>(*command);
    for (auto& rmt : _rmtList)
        if (rmt)
            rmt.reset(rmt->Clone());
    // Clone has finished before reset gives up the old reference, so the source element is still
    // alive while it is being copied.
    for (auto& element : _elements)
        if (element)
            element.reset(element->Clone());
    if (_cloneInfo)
        _cloneInfo = std::make_shared<BlockCloneInfo>(*_cloneInfo);
}

// The reference points into the value storage. Copy the text before calling a setter or Clear,
// which can change or release it.
const std::wstring& MediaElemsBlock::GetFillerOwnerId() const {
    if (!_valStorage)
        return BlockEmptyText();
    const JSON::Value* member = _valStorage->Find(L"FillerOwnerId");
    return member ? static_cast<const std::wstring&>(*member) : BlockEmptyText();
}

const std::wstring& MediaElemsBlock::GetFillerBlockId() const {
    if (!_valStorage)
        return BlockEmptyText();
    const JSON::Value* member = _valStorage->Find(L"FillerBlockId");
    return member ? static_cast<const std::wstring&>(*member) : BlockEmptyText();
}

// An empty value deletes the key, after which the getter returns the shared empty text.
void MediaElemsBlock::SetFillerOwnerId(std::wstring_view value) { SetValStorageVal(_valStorage, L"FillerOwnerId", value); }

void MediaElemsBlock::SetFillerBlockId(std::wstring_view value) { SetValStorageVal(_valStorage, L"FillerBlockId", value); }

// Tests the id and not just the pointer, since reading creates the clone info for ordinary blocks
// as well.
bool MediaElemsBlock::IsCloneBlock() const { return _cloneInfo && _cloneInfo->GetDbId() != 0; }

// Null means either a position past the end or a slot whose element could not be read.
std::shared_ptr<MediaElem> MediaElemsBlock::GetMediaElem(size_t position) const {
    return position < _elements.size() ? _elements[position] : nullptr;
}

// Searches from the front and returns the first match if an id occurs twice. On a miss the element
// is null and the index equals the number of entries, so check the element before using the index.
BlockElemRef MediaElemsBlock::FindMediaElemByInBlockId(uint32_t inBlockId) const {
    for (size_t i = 0; i < _elements.size(); ++i)
        if (_elements[i] && _elements[i]->GetInBlockId() == inBlockId)
            return {this, _elements[i], i};
    return {this, nullptr, _elements.size()};
}

// The element must not be null. Its id is overwritten in the object itself, so an element also
// held by another block changes there too. With the counter at 5 it gets 5 and the next one 6.
void MediaElemsBlock::AddMediaElem(const std::shared_ptr<MediaElem>& element) {
    element->SetInBlockId(_curId++);
    _elements.push_back(element);
}

// Gives a new id just as AddMediaElem does, so ids show the order of adding, not of playing. A
// position past the end appends: inserting at 7 into three entries puts the element at index 3.
void MediaElemsBlock::InsertMediaElem(uint32_t position, const std::shared_ptr<MediaElem>& element) {
    element->SetInBlockId(_curId++);
    if (position < _elements.size())
        _elements.insert(_elements.begin() + position, element);
    else
        _elements.push_back(element);
}

// A position out of range is ignored. Later elements move down by one but keep their ids, and the
// freed id is not handed out again by the counter.
void MediaElemsBlock::RemoveMediaElem(uint32_t position) {
    if (position < _elements.size())
        _elements.erase(_elements.begin() + position);
}

// The predicate is not called for null entries, and these stay in the list. The elements that
// remain keep their order and ids.
void MediaElemsBlock::RemoveAll(const std::function<bool(const std::shared_ptr<MediaElem>&)>& predicate) {
    std::erase_if(_elements, [&predicate](const std::shared_ptr<MediaElem>& element) {
        return element && predicate(element);
    });
}

}  // namespace media
