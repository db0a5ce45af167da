#pragma once

// The metadata that the user interface needs to show the advanced parameters of a parameter
// object (titles, types and other descriptions), in the user's language.
//
// The manager reads four JSON files from one folder: the metadata document, laid out like the
// parameter objects; an English and a Russian table of texts; and an extra file of
// substitutions chosen by the kind of application. It takes no lock: it is loaded once, before
// any request is served, and only read afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Language.h"
#include "errors/ErrInfo.h"
#include "json/json_value.h"

namespace Core {

// Selects the extra file of substitutions.
enum class MetaApplicationType : uint32_t {
    Player = 0,  // "advanced_meta_ex_player.json"
    Qm100 = 1,   // the player on the QM100 device: "advanced_meta_ex_qm100.json"
};

class MetaManager {
public:
    using TextTable = std::map<std::wstring, std::wstring, std::less<>>;
    using KeyJsonMap = std::map<std::wstring, JSON::Value, std::less<>>;

    // Each file is read whole; a larger one is refused as unreadable.
    static constexpr uint64_t kMaxFileBytes = 8u * 1024u * 1024u;

    // Drops what was loaded, then loads the folder's files. Whatever was loaded before a failure
    // stays loaded and usable.
    ErrInfo LoadMeta(const std::wstring& folder, MetaApplicationType type);

    // Adds an "AdvancedMeta" object beside each "Advanced" object of the target that has
    // metadata at the same place, its titles in the language (untranslated when the language
    // has no table or the table has no such title). Never fails; the manager is not changed.
    void ApplyMeta(Language language, JSON::Value& target) const;

    // The localised text, or the key itself when the language has no table or the table has
    // no such key.
    const std::wstring& GetLocalizationByKey(Language language, const std::wstring& key) const;

private:
    // True when the file was parsed and its root is an array; the language's table is then
    // replaced. Otherwise the tables stay as they are and the cause is added to `why`.
    bool LoadLocale(Language language, const std::wstring& path, ErrInfo& why);
    // Each element's "key" (empty when absent or not a string) mapped to a copy of the whole
    // element, a later element replacing an earlier one; anything but an array gives none.
    static KeyJsonMap LoadKeyJsons(const JSON::Value& value);
    // Replaces each string of the value that is a key of the map by a copy of that entry's
    // "value" member; a replacement is not walked again.
    static void ApplyMetaEx(const KeyJsonMap& map, std::wstring_view name, JSON::Value& value);
    // Translates every string under a "title" member of the value.
    void ApplyLocale(Language language, std::wstring_view name, JSON::Value& value) const;
    // The walk of the target beside the (localised) metadata.
    static void ApplyMeta(const JSON::Value& meta, JSON::Value& target, std::wstring_view name);

    std::map<Language, TextTable> _tables;
    JSON::Value _meta;
};

}  // namespace Core
