/*
 * Implements the metadata object: lookup by property name, lists of attribute values, and the JSON
 * and database conversions. A name is first turned into an index through a shared name table,
 * which the module's init function must have created before Get, Set or GetPropNames is used. JSON
 * loading checks the nested containers, then reads the attributes, the plain members and the extra
 * properties, and writing follows the same layout. Attribute lists are built through
 * PredefinedEntry, whether their values come from text, from JSON or from a caller.
 */
#include "media-metadata-impl.h"

#include "_libmediaelem-modules.h"
#include "db-media-elem-loader.h"
#include "elem-json-read.h"
#include "elem-json-write.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_metadata_library_holder;

// Shared by all metadata objects and dereferenced without a check, so it must outlive the last use
// of the name-based calls. It exists from init_module_media_metadata to
// term_module_media_metadata.
MetadataPropNames* metadata_prop_names_table = nullptr;

// Positions in the name table, so the order here and in init_module_media_metadata must stay the
// same. PropAlbumArtist is 7 and names[7] is "AlbumArtist"; inserting a name in one place only
// would make Get and Set reach the wrong property.
enum MetadataPropIndex : size_t {
    PropAlbum,
    PropArtist,
    PropAuthor,
    PropCategory,
    PropComment,
    PropDbName,
    PropName,
    PropAlbumArtist,
    PropTitle,
    PropGenre,
    // Both the number of fixed properties, 10, and the index of the table's closing entry, which
    // Get returns for a name it does not know.
    PropNone,
};

// Which property a name selects; PropNone for an extra property.
size_t MetadataPropIndexOf(const MetadataPropNames& names, const std::wstring& name) {
    // Stops before the closing entry, so that one is not matched as a property. The comparison is
    // exact: "Title" gives 8, while "title" gives PropNone and is treated as an extra property.
    for (size_t i = 0; i < PropNone; ++i)
        if (names[i] == name)
            return i;
    return PropNone;
}

// Clears the member first: an object of another kind must not throw.
template <class Json>
void MetadataEmptyObject(Json& value) {
    value.Clear();
    value.SetTypeObject();
}

std::wstring MetadataDecimal(uint64_t value) {
    return std::to_wstring(value);
}

// Drives both reading and writing of the attributes; an attribute missing from this list would not
// pass through JSON at all.
const PredefinedAttribute kMetadataJsonAttrOrder[] = {
    PredefinedAttribute::Artists,
    PredefinedAttribute::Authors,
    PredefinedAttribute::Categories,
};

// The members read from "FONO_STRING_INFO", but for the plural attribute names.
constexpr auto kMetadataKeys = impl::ElemJsonKeyTable(
    L"Album", L"AlbumArtist", L"Archive", L"Artist", L"Author", L"Category", L"Comment", L"CreateDT", L"DbName",
    L"EndCode", L"FirstReportLine", L"Genre", L"LastReportLine", L"ModifyDT", L"Name", L"NextPlayTime", L"Title",
    L"Year");
using MetadataMembers = impl::ElemJsonFound<kMetadataKeys.keys.size()>;

// The singular member that stands for an attribute when its plural is absent.
size_t MetadataSingularKey(PredefinedAttribute attr) {
    // Called with the attributes of kMetadataJsonAttrOrder, of which Categories takes the default
    // branch. A new attribute there needs its own case, or it would read "Category".
    switch (attr) {
        case PredefinedAttribute::Artists:
            return kMetadataKeys(L"Artist");
        case PredefinedAttribute::Authors:
            return kMetadataKeys(L"Author");
        default:
            return kMetadataKeys(L"Category");
    }
}

std::wstring MetadataText(const MetadataMembers& members, size_t key) {
    return impl::ElemJsonTryAs<std::wstring>(members[key], std::wstring());
}

// Absent reads as 0; present but not a fitting integer throws.
template <class T>
T MetadataNumber(const MetadataMembers& members, size_t key) {
    // The member is looked up in the set gathered once from the JSON object, so a null pointer
    // here means the key was absent.
    const JSON::Value* member = members[key];
    return member ? static_cast<T>(*member) : T{};
}

}  // namespace

namespace impl {

void init_module_media_metadata() {
    // Entries follow MetadataPropIndex one for one, with the closing entry at PropNone.
    metadata_prop_names_table = new MetadataPropNames{
        L"Album", L"Artist",      L"Author", L"Category", L"Comment", L"DbName",
        L"Name",  L"AlbumArtist", L"Title",  L"Genre",    L"",
    };
}

void term_module_media_metadata() {
    delete metadata_prop_names_table;
    metadata_prop_names_table = nullptr;
}

}  // namespace impl

std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject() {
    return std::make_shared<MediaMetadata>();
}

std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject(const JSON::Value& json) {
    // Anything but a JSON object, null included, gives an empty pointer. An object gives fresh
    // metadata without its contents; loading them takes a call to SetFromJson.
    if (json.Type() != JSON::ObjectType_Object)
        return nullptr;
    return std::make_shared<MediaMetadata>(json);
}

MediaMetadata* MediaMetadata::Create(const JSON::Value* json) {
    // A null pointer is accepted and still yields an object; only a value of another kind is
    // refused. The caller owns the result.
    if (json && json->Type() != JSON::ObjectType_Object)
        return nullptr;
    return new MediaMetadata();
}

IMediaMetadata* MediaMetadata::Clone() const {
    // The copy shares the attribute objects, as the owners of a cloned element expect.
    return new MediaMetadata(*this);
}

const MetadataPropNames& MediaMetadata::GetPropNames() const {
    return *metadata_prop_names_table;
}

std::wstring MediaMetadata::Get(const std::wstring& name) const {
    const MetadataPropNames& names = GetPropNames();
    switch (MetadataPropIndexOf(names, name)) {
        case PropAlbum:
            return GetAlbum();
        case PropArtist:
            return GetArtist();
        case PropAuthor:
            return GetAuthor();
        case PropCategory:
            return GetCategory();
        case PropComment:
            return GetComment();
        case PropDbName:
            return GetDbName();
        case PropName:
            return GetName();
        case PropAlbumArtist:
            return GetAlbumArtist();
        case PropTitle:
            return GetTitle();
        case PropGenre:
            return GetGenre();
        default:
            break;
    }
    // Reached only for names outside the fixed set. find is used because operator[] would insert
    // an entry and is not available on a const map.
    auto it = _extra.find(name);
    return it != _extra.end() ? it->second : names[PropNone];
}

void MediaMetadata::Set(const std::wstring& name, const std::wstring& value) {
    switch (MetadataPropIndexOf(GetPropNames(), name)) {
        case PropAlbum:
            return SetAlbum(value);
        case PropArtist:
            return SetArtist(value);
        case PropAuthor:
            return SetAuthor(value);
        case PropCategory:
            return SetCategory(value);
        case PropComment:
            return SetComment(value);
        case PropDbName:
            return SetDbName(value);
        case PropName:
            return SetName(value);
        case PropAlbumArtist:
            return SetAlbumArtist(value);
        case PropTitle:
            return SetTitle(value);
        case PropGenre:
            return SetGenre(value);
        default:
            // Creates the extra property or overwrites its earlier value. The fixed names have
            // returned by now, so Set does not put one of them into _extra.
            _extra[name] = value;
    }
}

void MediaMetadata::Clear() {
    _album.clear();
    _comment.clear();
    _title.clear();
    _albumArtist.clear();
    _dbName.clear();
    _name.clear();
    _genre.clear();
    _endCode.clear();
    _firstReportLine.clear();
    _lastReportLine.clear();
    _headline.clear();
    _modifyDT = 0;
    _createDT = 0;
    _year = 0;
    _nextPlayTime = 0;
    _archive = false;
    _predefined.clear();
}

std::shared_ptr<UserAttribute>& MediaMetadata::PredefinedEntry(PredefinedAttribute attr) {
    // operator[] inserts an empty pointer for an attribute not seen before, which is filled at
    // once so that readers can dereference what they find. The returned reference points into
    // _predefined and must not be kept across a Clear.
    std::shared_ptr<UserAttribute>& entry = _predefined[static_cast<uint32_t>(attr)];
    if (!entry)
        entry = CreateUserAttribute(static_cast<uint32_t>(attr), PredefinedAttributeToString(attr));
    return entry;
}

void MediaMetadata::AddPredefinedAttrValue(PredefinedAttribute attr,
                                           const std::shared_ptr<UserAttributeValue>& value) {
    PredefinedEntry(attr)->AddValue(value);
}

std::wstring MediaMetadata::GetPredefinedAttrValue(PredefinedAttribute attr) const {
    std::wstring text;
    // An attribute that was never set gives an empty text, and looking it up adds no entry.
    auto it = _predefined.find(static_cast<uint32_t>(attr));
    if (it == _predefined.end())
        return text;
    // Tracks the position rather than testing whether text is empty, so an empty first name still
    // gets its separator: the names "" and "B" give ";B", and "A" and "B" give "A;B".
    bool first = true;
    for (const auto& value : it->second->GetValues()) {
        if (!first)
            text += L';';
        text += value->GetName();
        first = false;
    }
    return text;
}

void MediaMetadata::SetPredefinedAttrValue(PredefinedAttribute attr, PhonoElemType type,
                                           const std::wstring& text) {
    // Leaves before PredefinedEntry, so an empty text does not create an entry. SetFromJson relies
    // on this when neither the plural nor the singular member is present.
    if (text.empty())
        return;
    std::shared_ptr<UserAttribute>& entry = PredefinedEntry(attr);
    // With "A;B" the loop adds a value named "A" and then one named "B", after those the attribute
    // already holds.
    for (const std::wstring& piece : fs::SplitPath(text, L';'))
        entry->AddValue(CreateUserAttributeValue(0, piece, type));
}

template <class Json>
void MediaMetadata::_WritePredefinedAttrValue(PredefinedAttribute attr, Json& stringInfo) const {
    auto it = _predefined.find(static_cast<uint32_t>(attr));
    if (it == _predefined.end())
        return;
    const std::vector<UserAttributeValuePtr>& values = it->second->GetValues();
    // An entry can exist without values. Checking before stringInfo is indexed keeps an empty
    // member out of the output.
    if (values.empty())
        return;
    auto&& member = stringInfo[PredefinedAttributeToString(attr)];
    // Drops what the member held before, so it can become an object or an array regardless of its
    // former kind.
    member.Clear();
    if (values.size() == 1) {
        values.front()->GetToJson(member);
        return;
    }
    // Sized up front, so that each value can then be written in place by its index.
    member.ReserveArray(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        values[i]->GetToJson(member[i]);
}

void MediaMetadata::PredefinedAttrValueToJson(PredefinedAttribute attr, JSON::Value& stringInfo) const {
    _WritePredefinedAttrValue(attr, stringInfo);
}

void MediaMetadata::PredefinedAttrValueFromJson(PredefinedAttribute attr, PhonoElemType type,
                                                const JSON::Value& member) {
    std::shared_ptr<UserAttribute>& entry = PredefinedEntry(attr);
    // The type is set after the value is built from the item, so the type passed in wins over one
    // stored in the item.
    ComplexJsonEnumerator(member, [&](const JSON::Value& item) {
        auto value = CreateUserAttributeValue(item);
        value->SetType(type);
        entry->AddValue(value);
    });
}

bool MediaMetadata::SetFromJson(const JSON::Value& element) {
    // Runs before any check, so even a call that returns false has already dropped the earlier
    // plain members and attributes.
    Clear();
    const JSON::Value* fonoInfo = element.Find(L"FONO_INFO");
    // A missing container counts as nothing to load and succeeds, while a container of the wrong
    // kind fails. Either way the extra properties are not read, as that step comes last.
    if (!fonoInfo)
        return true;
    if (fonoInfo->Type() != JSON::ObjectType_Object)
        return false;
    const JSON::Value* found = fonoInfo->Find(L"FONO_STRING_INFO");
    if (!found)
        return true;
    if (found->Type() != JSON::ObjectType_Object)
        return false;
    const JSON::Value& s = *found;

    // Taken from the element itself, not from the string info, and given to each artist, author
    // and category loaded below.
    auto type = static_cast<PhonoElemType>(element.TryGet<int>(L"Type", 0));
    // Collects the known members of the object in one go; the reads below pick them by key index.
    const MetadataMembers m(s, kMetadataKeys);
    for (PredefinedAttribute attr : kMetadataJsonAttrOrder) {
        // The plural member wins as soon as it is present, even if it yields no values, and the
        // singular one is then ignored. With only "Artist" set to "A;B", the text is split into
        // two artists.
        if (const JSON::Value* plural = s.Find(PredefinedAttributeToString(attr)))
            PredefinedAttrValueFromJson(attr, type, *plural);
        else
            SetPredefinedAttrValue(attr, type, MetadataText(m, MetadataSingularKey(attr)));
    }

    _album = MetadataText(m, kMetadataKeys(L"Album"));
    _comment = MetadataText(m, kMetadataKeys(L"Comment"));
    _dbName = MetadataText(m, kMetadataKeys(L"DbName"));
    _name = MetadataText(m, kMetadataKeys(L"Name"));
    _albumArtist = MetadataText(m, kMetadataKeys(L"AlbumArtist"));
    _title = MetadataText(m, kMetadataKeys(L"Title"));
    _genre = MetadataText(m, kMetadataKeys(L"Genre"));

    // The numbers can throw, and by now the attributes and most texts are stored. A caller that
    // catches the exception holds a partly loaded object.
    _createDT = MetadataNumber<unsigned long>(m, kMetadataKeys(L"CreateDT"));
    _modifyDT = MetadataNumber<unsigned long>(m, kMetadataKeys(L"ModifyDT"));
    _year = MetadataNumber<unsigned int>(m, kMetadataKeys(L"Year"));
    // Any non-zero number counts as set, so 2 is read as true and written back as 1.
    _archive = MetadataNumber<unsigned int>(m, kMetadataKeys(L"Archive")) != 0;

    _endCode = MetadataText(m, kMetadataKeys(L"EndCode"));
    _firstReportLine = MetadataText(m, kMetadataKeys(L"FirstReportLine"));
    _lastReportLine = MetadataText(m, kMetadataKeys(L"LastReportLine"));
    _nextPlayTime = MetadataNumber<unsigned long>(m, kMetadataKeys(L"NextPlayTime"));

    if (const JSON::Value* valStorage = element.Find(L"ValStorage")) {
        if (const JSON::Value* extra = valStorage->Find(L"MediaMetadata")) {
            // Stored straight into _extra without going through Set. A key here that equals a
            // fixed name, such as "Title", therefore leaves _title alone, and Get still answers
            // from _title.
            extra->EnumSubObjects([this](const std::wstring& key, const JSON::Value& member) {
                _extra[key] = static_cast<const std::wstring&>(member);
            });
        }
    }
    return true;
}

template <class Json>
void MediaMetadata::_WriteJson(Json& element) const {
    // The element must already hold a "FONO_INFO" object; it is not created here. Without it
    // nothing is written, the extra properties included.
    auto fonoIt = element.Find(L"FONO_INFO");
    if (!fonoIt || fonoIt->Type() != JSON::ObjectType_Object)
        return;
    // auto&& accepts both a reference and a temporary from operator[], as the template serves two
    // kinds of JSON target.
    auto&& s = element[L"FONO_INFO"][L"FONO_STRING_INFO"];
    // Starts from an empty object so that members of an earlier write do not linger, for instance
    // an attribute that has no values any more and is skipped below.
    MetadataEmptyObject(s);

    for (PredefinedAttribute attr : kMetadataJsonAttrOrder)
        _WritePredefinedAttrValue(attr, s);

    s[L"Album"] = _album;
    s[L"Comment"] = _comment;
    s[L"DbName"] = _dbName;
    s[L"Name"] = _name;
    s[L"Genre"] = _genre;
    s[L"AlbumArtist"] = _albumArtist;
    s[L"Title"] = _title;
    s[L"CreateDT"] = static_cast<unsigned long>(_createDT);
    s[L"ModifyDT"] = static_cast<unsigned long>(_modifyDT);
    s[L"Year"] = static_cast<unsigned int>(_year);
    s[L"EndCode"] = _endCode;
    s[L"Archive"] = _archive ? 1 : 0;
    s[L"FirstReportLine"] = _firstReportLine;
    s[L"LastReportLine"] = _lastReportLine;
    s[L"NextPlayTime"] = static_cast<unsigned long>(_nextPlayTime);

    // When the element has no "ValStorage" the extra properties are left out rather than the
    // member being added.
    auto valStorage = element.Find(L"ValStorage");
    // A "ValStorage" of another kind belongs to someone else: it is neither replaced nor written.
    if (valStorage &&
        (valStorage->Type() == JSON::ObjectType_Object || valStorage->Type() == JSON::ObjectType_Undefined)) {
        // An empty object rather than an undefined member, which the writer cannot write.
        auto&& extra = element[L"ValStorage"][L"MediaMetadata"];
        // Emptied first, so an extra property that is no longer in _extra disappears from the JSON
        // as well. Other members of "ValStorage" are not touched.
        MetadataEmptyObject(extra);
        for (const auto& [key, value] : _extra)
            extra[key] = value;
    }
}

void MediaMetadata::GetToJson(JSON::Value& element) const { _WriteJson(element); }

void MediaMetadata::GetToJson(impl::ElemJsonOut element) const { _WriteJson(element); }

void MediaMetadata::SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    // Genre, title, album artist, database name, creation time and the attributes are not loaded
    // below, so they stay as Clear leaves them.
    Clear();
    _name = loader->GetWString("Name", std::wstring());
    _album = loader->GetWString("Album", std::wstring());
    _comment = loader->GetWString("Comment", std::wstring());
    // Some columns are named differently from the JSON members: "ModifyFT" here is "ModifyDT"
    // there, and "SongYear" is "Year". GetValuesMap uses the column names too, so a renamed column
    // has to change in both places.
    _modifyDT = loader->GetUInt64("ModifyFT", 0);
    _archive = loader->GetInt("Archive", 0) != 0;
    _year = static_cast<uint32_t>(loader->GetInt("SongYear", 0));
    _endCode = loader->GetWString("EndCode", std::wstring());
    _firstReportLine = loader->GetWString("FirstReportLine", std::wstring());
    _lastReportLine = loader->GetWString("LastReportLine", std::wstring());
    _headline = loader->GetWString("Headline", std::wstring());
    _nextPlayTime = loader->GetUInt64("NextPlayTime", 0);
}

std::map<std::string, std::wstring> MediaMetadata::GetValuesMap() const {
    // Every value is given as text, numbers in decimal and the archive flag as "1" or "0". A next
    // play time of 0 means none and becomes the word NULL, while 15 becomes "15". Attributes and
    // extra properties are not part of the map.
    return {
        {"Name", _name},
        {"Genre", _genre},
        {"AlbumArtist", _albumArtist},
        {"Title", _title},
        {"Album", _album},
        {"Comment", _comment},
        {"ModifyFT", MetadataDecimal(_modifyDT)},
        {"Archive", _archive ? L"1" : L"0"},
        {"SongYear", MetadataDecimal(_year)},
        {"EndCode", _endCode},
        {"FirstReportLine", _firstReportLine},
        {"LastReportLine", _lastReportLine},
        {"Headline", _headline},
        {"NextPlayTime", _nextPlayTime == 0 ? std::wstring(L"NULL") : MetadataDecimal(_nextPlayTime)},
    };
}

}  // namespace media
