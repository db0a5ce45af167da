/*
 * Loads the descriptions of advanced parameters and their text tables from JSON files, then adds
 * the matching descriptions to parameter documents. Loading runs in a fixed order: metadata,
 * English table, Russian table, then the substitutions, which are applied to the held metadata
 * once and not kept. A request copies that metadata, translates the titles in the copy, and walks
 * the target beside it. The shared members _meta and _tables are therefore written only while
 * loading. Failures travel as ErrInfo values, each step adding the cause it received to an error
 * of its own.
 */
#include "MetaManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "text/text_conv.h"

namespace Core {

namespace {

constexpr const char* kMetaSourceFile = "MetaManager.cpp";

// These names are matched exactly, letter case included. "Advanced" is looked up in both the
// target and the metadata, "AdvancedMeta" is written to the target, and "title" marks the texts to
// translate.
const std::wstring kAdvanced = L"Advanced";
const std::wstring kAdvancedMeta = L"AdvancedMeta";
const std::wstring kTitle = L"title";

// Parses one metadata file into `out` (untouched on failure). The file is bounded, so that a
// stray large file in the folder cannot exhaust memory; the error says why it was refused.
ErrInfo ReadMetaJsonFile(const std::wstring& path, JSON::Value& out) {
    ErrInfo err("ReadMetaJsonFile", kMetaSourceFile, __LINE__);
    struct stat st;
    if (::stat(text::UTF16_UTF8(path).c_str(), &st) != 0) {
        // Saved at once, because building the message below allocates and converts text, which may
        // change errno.
        const int code = errno;
        return std::move(err.ApiError(static_cast<uint32_t>(code), L"Can`t read file: " + path));
    }
    // stat follows symbolic links, so a link to a regular file passes. A directory or a pipe stops
    // here, before any attempt to open it; opening a pipe that has no writer could block the load.
    if (!S_ISREG(st.st_mode))
        return std::move(err.StrError(L"Not a regular file: " + path));
    // The limit itself is allowed: a file of exactly 8388608 bytes is still read.
    if (static_cast<uint64_t>(st.st_size) > MetaManager::kMaxFileBytes)
        return std::move(err.StrError(L"File larger than " + std::to_wstring(MetaManager::kMaxFileBytes) +
                                      L" bytes: " + path));
    std::string bytes;
    ErrInfo read = fs::ReadWholeFile(path.c_str(), bytes);
    if (!read.IsOk())
        return read;
    if (bytes.size() > MetaManager::kMaxFileBytes)  // grew after the check
        return std::move(err.StrError(L"File larger than " + std::to_wstring(MetaManager::kMaxFileBytes) +
                                      L" bytes: " + path));
    std::string_view body(bytes);
    // Skips a UTF-8 byte order mark, so the parser starts at the JSON text. For a body shorter
    // than three bytes substr gives what there is, and the comparison is simply false. The view
    // points into `bytes`, which must live until the parse is done.
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        body.remove_prefix(3);
    // Parsing goes into a local value that is moved out only after success; this is what keeps
    // `out` unchanged when the parse stops half way.
    JSON::Value parsed;
    try {
        // Parse reports trouble in two ways, by returning false and by throwing JSON::Exception;
        // both become an ErrInfo here. An exception of another kind passes on to the caller.
        if (!JSON::Value::Parse(body, parsed))
            return std::move(err.StrError(L"Incomplete JSON: " + path));
    } catch (const JSON::Exception& e) {
        return std::move(err.StrError(L"Invalid JSON: " + path + L": " + text::UTF8_UTF16(e.what())));
    }
    out = std::move(parsed);
    return err;
}

// Wraps a cause in an error that carries the calling method and line, so the result shows both the
// load step that stopped and the reason found in the file.
ErrInfo CantParse(const char* method, int line, const std::wstring& path, const ErrInfo& cause) {
    ErrInfo err(method, kMetaSourceFile, line);
    err.StrError(L"Can`t parse file: " + path);
    err += cause;
    return err;
}

// Calls fn(name, member) for each member of an object. The names are taken first, so that fn
// may add members to the values it is given.
template <class Fn>
void ForEachMetaMember(JSON::Value& object, Fn&& fn) {
    std::vector<std::wstring> names;
    names.reserve(object.ObjectSize());
    object.EnumSubObjects([&names](const std::wstring& name, const JSON::Value&) { names.push_back(name); });
    // Each member is looked up again by name just before the call, so a name that has gone in the
    // meantime is skipped.
    for (const std::wstring& name : names)
        if (JSON::Value* member = object.Find(name))
            fn(name, *member);
}

// Gives null for a number outside the enumeration, which a cast can produce; LoadMeta turns that
// into an error.
const wchar_t* ExtraFileName(MetaApplicationType type) {
    switch (type) {
        case MetaApplicationType::Player:
            return L"advanced_meta_ex_player.json";
        case MetaApplicationType::Qm100:
            return L"advanced_meta_ex_qm100.json";
    }
    return nullptr;
}

}  // namespace

// Each step returns at its first failure, and the substitutions come last. If the Russian table
// fails, for example, the metadata and the English texts are in place, but the strings that the
// extra file would replace are still in _meta.
ErrInfo MetaManager::LoadMeta(const std::wstring& folder, MetaApplicationType type) {
    _meta.Clear();
    _tables.clear();

    const std::wstring metaPath = fs::JoinPaths(folder, L"advanced_meta.json");
    if (ErrInfo read = ReadMetaJsonFile(metaPath, _meta); !read.IsOk())
        return CantParse("LoadMeta", __LINE__, metaPath, read);

    ErrInfo why;
    if (!LoadLocale(Language::English, fs::JoinPaths(folder, L"advanced_meta_en.json"), why)) {
        ErrInfo err("LoadMeta", kMetaSourceFile, __LINE__);
        err.StrError(L"Can`t load English locale");
        err += why;
        return err;
    }
    if (!LoadLocale(Language::Russian, fs::JoinPaths(folder, L"advanced_meta_ru.json"), why)) {
        ErrInfo err("LoadMeta", kMetaSourceFile, __LINE__);
        err.StrError(L"Can`t load Russian locale");
        err += why;
        return err;
    }

    const wchar_t* extraName = ExtraFileName(type);
    if (extraName == nullptr) {
        ErrInfo err("LoadMeta", kMetaSourceFile, __LINE__);
        err.StrError(L"Unknown application type " + std::to_wstring(static_cast<uint32_t>(type)));
        return err;
    }
    const std::wstring extraPath = fs::JoinPaths(folder, extraName);
    // Checked separately to give a missing file its own message; otherwise it would be reported as
    // a file that cannot be parsed.
    if (!fs::IsFileSystemPathExists(std::wstring_view(extraPath))) {
        ErrInfo err("LoadMeta", kMetaSourceFile, __LINE__);
        err.StrError(L"Can`t find advanced_meta_ex file: " + extraPath);
        return err;
    }
    JSON::Value extra;
    if (ErrInfo read = ReadMetaJsonFile(extraPath, extra); !read.IsOk())
        return CantParse("LoadMeta", __LINE__, extraPath, read);

    // An extra file whose root is not an array gives an empty map, so loading still succeeds,
    // without substitutions. Titles are translated later, on a copy, so a replacement may itself
    // bring in title keys.
    ApplyMetaEx(LoadKeyJsons(extra), std::wstring_view(), _meta);
    return ErrInfo();
}

bool MetaManager::LoadLocale(Language language, const std::wstring& path, ErrInfo& why) {
    JSON::Value root;
    if (ErrInfo read = ReadMetaJsonFile(path, root); !read.IsOk()) {
        why = CantParse("LoadLocale", __LINE__, path, read);
        return false;
    }
    // Stricter than the extra file: another root type fails the load. An empty array passes and
    // gives an empty table, with which lookups fall back to the key.
    if (root.Type() != JSON::ObjectType_Array) {
        why = ErrInfo("LoadLocale", kMetaSourceFile, __LINE__);
        why.StrError(L"The root of the text table is not an array: " + path);
        return false;
    }
    TextTable table;
    const size_t count = root.ArraySize();
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& entry = root[i];
        // An entry without a "key" is stored under the empty string, and one without a "value"
        // maps to an empty text. When a key repeats, the later entry wins.
        table.insert_or_assign(entry.TryGet<std::wstring>(L"key", std::wstring()),
                               entry.TryGet<std::wstring>(L"value", std::wstring()));
    }
    _tables.insert_or_assign(language, std::move(table));
    return true;
}

MetaManager::KeyJsonMap MetaManager::LoadKeyJsons(const JSON::Value& value) {
    KeyJsonMap map;
    if (value.Type() != JSON::ObjectType_Array)
        return map;
    const size_t count = value.ArraySize();
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& entry = value[i];
        // The whole element is kept, and its "value" is picked out only when a string matches. A
        // later element without a "value" thus hides an earlier one that had it, and the string
        // then stays as it is.
        map.insert_or_assign(entry.TryGet<std::wstring>(L"key", std::wstring()), entry);
    }
    return map;
}

// The walks below keep their own stack rather than recursing, so that a deep document cannot
// exhaust the thread's stack. Each value only changes itself, so the order of the visits does
// not change the result.

void MetaManager::ApplyMetaEx(const KeyJsonMap& map, std::wstring_view /*name*/, JSON::Value& value) {
    if (map.empty())
        return;
    // The stack holds pointers into the document. They stay valid because this walk never adds
    // members or elements; it only overwrites strings, which have nothing queued below them.
    std::vector<JSON::Value*> pending{&value};
    while (!pending.empty()) {
        JSON::Value& v = *pending.back();
        pending.pop_back();
        switch (v.Type()) {
            case JSON::ObjectType_Array:
                // Pushing from the last index down makes the elements come off the stack in index
                // order. The condition also ends at once for an empty array, although the index is
                // unsigned.
                for (size_t i = v.ArraySize(); i-- > 0;)
                    pending.push_back(&v[i]);
                break;
            case JSON::ObjectType_Object:
                ForEachMetaMember(v, [&pending](const std::wstring&, JSON::Value& m) { pending.push_back(&m); });
                break;
            case JSON::ObjectType_String: {
                // With an entry {"key": "k", "value": {"x": 1}}, the document {"mode": "k"}
                // becomes {"mode": {"x": 1}}. The new object is not queued, so an entry whose
                // value contains its own key cannot loop.
                auto it = map.find(static_cast<std::wstring_view>(v));
                if (it == map.end())
                    break;
                // An entry without a "value" has nothing to put in the string's place.
                if (const JSON::Value* replacement = it->second.FindEx(L"value").second)
                    v = JSON::Value(*replacement);
                break;
            }
            default:
                break;
        }
    }
}

void MetaManager::ApplyLocale(Language language, std::wstring_view name, JSON::Value& value) const {
    auto tableIt = _tables.find(language);
    if (tableIt == _tables.end())
        return;
    const TextTable& table = tableIt->second;
    // An array passes its own flag on to its elements, while an object sets the flag anew from
    // each member's name. In {"title": ["a", {"text": "b"}]} the string "a" is looked up and "b"
    // is not.
    struct Visit {
        JSON::Value* value;
        bool isTitle;
    };
    std::vector<Visit> pending{{&value, name == kTitle}};
    while (!pending.empty()) {
        Visit visit = pending.back();
        pending.pop_back();
        JSON::Value& v = *visit.value;
        switch (v.Type()) {
            case JSON::ObjectType_Array:
                for (size_t i = v.ArraySize(); i-- > 0;)
                    pending.push_back({&v[i], visit.isTitle});
                break;
            case JSON::ObjectType_Object:
                ForEachMetaMember(v, [&pending](const std::wstring& memberName, JSON::Value& m) {
                    pending.push_back({&m, memberName == kTitle});
                });
                break;
            case JSON::ObjectType_String:
                if (visit.isTitle) {
                    auto it = table.find(static_cast<std::wstring_view>(v));
                    if (it != table.end())
                        v = it->second;
                }
                break;
            default:
                // A title that is not a text has nothing to translate and stays as it is.
                break;
        }
    }
}

void MetaManager::ApplyMeta(Language language, JSON::Value& target) const {
    // The copy keeps _meta untranslated for calls in the other language. It must outlive the walk,
    // which holds pointers into it.
    JSON::Value meta(_meta);
    ApplyLocale(language, std::wstring_view(), meta);
    ApplyMeta(meta, target, std::wstring_view());
}

// Moves through target and metadata together. Where the metadata has no member of the same name,
// the walk stays at the current metadata level. With metadata {"Advanced": {"gain": D}} and target
// {"Group": {"Advanced": {"gain": 3}}}, "Group" is unknown, so it is compared with the root and
// receives an "AdvancedMeta" whose props hold "gain": D.
void MetaManager::ApplyMeta(const JSON::Value& meta, JSON::Value& target, std::wstring_view name) {
    struct Visit {
        const JSON::Value* meta;
        JSON::Value* target;
        bool underAdvanced;  // the target is an "Advanced" member: its parameters are not walked
    };
    std::vector<Visit> pending{{&meta, &target, name == kAdvanced}};
    while (!pending.empty()) {
        Visit visit = pending.back();
        pending.pop_back();
        JSON::Value& t = *visit.target;
        if (t.Type() == JSON::ObjectType_Array) {
            // The elements share the metadata of the array itself, since the metadata is not
            // matched by index.
            for (size_t i = t.ArraySize(); i-- > 0;)
                pending.push_back({visit.meta, &t[i], visit.underAdvanced});
            continue;
        }
        if (t.Type() != JSON::ObjectType_Object)
            continue;

        const JSON::Value* targetAdvanced = t.Find(kAdvanced);
        const JSON::Value* metaAdvanced = visit.meta->FindEx(kAdvanced).second;
        if (targetAdvanced != nullptr && metaAdvanced != nullptr) {
            JSON::Value advancedMeta;
            advancedMeta[L"type"] = L"object";
            advancedMeta[L"title"] = L"root";
            JSON::Value& props = advancedMeta[L"props"];
            // Made an object up front, so that props is an empty object when no parameter matches
            // or when either "Advanced" is not an object.
            props.SetTypeObject();
            if (metaAdvanced->Type() == JSON::ObjectType_Object && targetAdvanced->Type() == JSON::ObjectType_Object) {
                metaAdvanced->EnumSubObjects([&](const std::wstring& param, const JSON::Value& description) {
                    // Only parameters present in the target are described: with metadata for "a"
                    // and "b" and a target holding only "a", props gets "a" alone.
                    if (targetAdvanced->FindEx(param).second != nullptr)
                        props[std::wstring_view(param)] = description;
                });
            }
            // Replaces an "AdvancedMeta" already in the target. This insertion comes before the
            // members of t are queued, so no queued pointer refers to a member while t grows.
            t[std::wstring_view(kAdvancedMeta)] = std::move(advancedMeta);
        }

        // An "Advanced" directly inside another one has been handled above by now; only the
        // descent into the parameters stops here.
        if (visit.underAdvanced)
            continue;
        const JSON::Value* m = visit.meta;
        ForEachMetaMember(t, [&pending, m](const std::wstring& memberName, JSON::Value& member) {
            const JSON::Value* memberMeta = m->FindEx(memberName).second;
            pending.push_back({memberMeta != nullptr ? memberMeta : m, &member, memberName == kAdvanced});
        });
    }
}

// The result refers either to a text in _tables or to the caller's own `key`. The key must
// therefore live as long as the result is used, and a new LoadMeta ends the life of a table text.
const std::wstring& MetaManager::GetLocalizationByKey(Language language, const std::wstring& key) const {
    auto tableIt = _tables.find(language);
    if (tableIt == _tables.end())
        return key;
    auto it = tableIt->second.find(key);
    return it != tableIt->second.end() ? it->second : key;
}

}  // namespace Core
