/*
 * Finds, reads, names and deletes preset files below one base folder. Factory presets lie in the
 * base folder itself, customer and element presets in subfolders that the constructor asks to be
 * made. A full name is a "factory:" or "custom:" prefix followed by the file name without its
 * extension; GetPresetsList builds such names, and GetPreset and the customer methods take the
 * prefix off again. Names are checked by karbis::IsSafePresetName before they are joined to a
 * folder. No preset is written here: the class hands out paths, and deletes only in the customer
 * and elements folders.
 */
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "_karbis/audio-processor-karbis.h"
#include "_karbis/karbis-preset-names.h"
#include "_libmediaelem-init.h"
#include "fs/DirectoryListing.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"

namespace media {

namespace karbis_presets_impl {

const impl::LibraryInitTerm karbis_presets_library_holder;

constexpr std::wstring_view kFactoryPrefix = L"factory:";
constexpr std::wstring_view kCustomPrefix = L"custom:";
constexpr std::wstring_view kPresetExtension = L".karbis";
// The element's type name follows the hyphen, so a preset Soft for a type EQ is the file
// Soft.karbis-EQ.
constexpr std::wstring_view kElementExtension = L".karbis-";

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
    // The length test has to come first: for a text shorter than the suffix the subtraction would
    // wrap around and compare would throw.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names of the files of the folder that end in the suffix (case-sensitive), without it; a
// name that is only the suffix is left out. Nothing when the folder cannot be listed.
std::vector<std::wstring> ListByExtension(const std::wstring& folder, std::wstring_view suffix) {
    std::vector<std::wstring> names;
    try {
        Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper> list(
            folder, L".*" + Dir::EscapeRegex(suffix), Dir::kListFiles);
        const auto& paths = list.GetContainer();
        if (!paths)
            return names;
        for (const std::wstring& path : *paths) {
            const std::wstring name = fs::GetLastName(path);
            // The ending is tested again here, so the cut is right whatever the filter let
            // through: "Warm.karbis" has 11 characters and the suffix 7, which leaves the first 4.
            if (name.size() > suffix.size() && EndsWith(name, suffix))
                names.push_back(name.substr(0, name.size() - suffix.size()));
        }
    } catch (...) {
        // A failure halfway drops the names already collected, so the caller gets a full list or
        // an empty one.
        names.clear();
    }
    return names;
}

// The parsed file, or an undefined value when it cannot be read or parsed.
JSON::Value ReadPresetFile(const std::wstring& path) {
    JSON::Value value;
    try {
        if (JSON::Value::ParseFile(path, value))
            return value;
    } catch (...) {
    }
    return JSON::Value();
}

}  // namespace karbis_presets_impl

class AudioProcessorKarbisPresets final : public IAudioProcessorKarbisPresets {
public:
    explicit AudioProcessorKarbisPresets(const std::wstring_view& baseFolder) {
        _baseFolder.assign(baseFolder);
        fs::EnsureNormalizedFilePath(_baseFolder);
        // Subfolders and file names are appended to the folders without a separator, so the base
        // folder has to end in one.
        fs::EnsureTrailingSlash(_baseFolder);
        const wchar_t slash = fs::GetFilePathSlashCharW();
        _workFolder = _baseFolder + L"work" + slash;
        _customerFolder = _baseFolder + L"customer" + slash;
        _elementsFolder = _baseFolder + L"elements" + slash;
        // A folder that cannot be made shows later as an empty preset list.
        (void)fs::CreateFoldersForPath(_customerFolder);
        (void)fs::CreateFoldersForPath(_elementsFolder);
    }

    std::vector<std::wstring> GetPresetsList() const override {
        using namespace karbis_presets_impl;
        std::vector<std::wstring> names;
        // Factory names come first. A file Warm.karbis in both folders is listed twice, as
        // factory:Warm and as custom:Warm. The pairs hold pointers to the folders, so no path is
        // copied.
        for (const auto& [folder, prefix] : {std::pair{&_baseFolder, kFactoryPrefix}, std::pair{&_customerFolder, kCustomPrefix}})
            for (const std::wstring& name : ListByExtension(*folder, kPresetExtension))
                if (karbis::IsSafePresetName(name))
                    names.push_back(std::wstring(prefix) + name);
        return names;
    }

    std::pair<JSON::Value, std::wstring> GetPreset(const std::wstring_view& fullName) const override {
        using namespace karbis_presets_impl;
        const std::wstring name = _RemovePresetNamePrefix(fullName);
        if (!karbis::IsSafePresetName(name))
            return {JSON::Value(), std::wstring()};
        // A customer preset asked for as such is the customer's, even when a factory preset
        // has its name.
        const bool customOnly = StartsWith(fullName, kCustomPrefix);
        // Both factory:Warm and a plain Warm try the base folder first and go on to the customer
        // folder when that file is missing or does not parse. The returned name then reads
        // custom:Warm, which tells the caller which preset was really loaded.
        if (!customOnly) {
            JSON::Value preset = ReadPresetFile(_baseFolder + name + std::wstring(kPresetExtension));
            if (preset.Type() != JSON::ObjectType_Undefined)
                return {std::move(preset), std::wstring(kFactoryPrefix) + name};
        }
        JSON::Value preset = ReadPresetFile(_customerFolder + name + std::wstring(kPresetExtension));
        if (preset.Type() != JSON::ObjectType_Undefined)
            return {std::move(preset), std::wstring(kCustomPrefix) + name};
        return {JSON::Value(), std::wstring()};
    }

    // Whatever the prefix, the path leads to the customer folder: factory:Warm gives Warm.karbis
    // there and the full name custom:Warm, so saving under a factory name leaves the factory file
    // as it is. Both strings are empty for a refused name; the file need not exist.
    std::pair<std::wstring, std::wstring> GetProcCustomPresetPath(const std::wstring_view& fullName) const override {
        const std::wstring name = _RemovePresetNamePrefix(fullName);
        if (!karbis::IsSafePresetName(name))
            return {};
        return {_customerFolder + name + std::wstring(karbis_presets_impl::kPresetExtension),
                std::wstring(karbis_presets_impl::kCustomPrefix) + name};
    }

    bool DeleteProcCustomPreset(const std::wstring_view& fullName) const override {
        const std::wstring path = GetProcCustomPresetPath(fullName).first;
        // An empty path stands for a refused name, and nothing is deleted then.
        return !path.empty() && fs::FsPointer()->DelFile(path.c_str());
    }

    std::wstring GetElementPresetPath(const std::wstring_view& name, const std::wstring& typeName) const override {
        // Both strings become part of the file name, so both are checked.
        if (!karbis::IsSafePresetName(name) || !karbis::IsSafePresetName(typeName))
            return std::wstring();
        return _elementsFolder + std::wstring(name) + std::wstring(karbis_presets_impl::kElementExtension) + typeName;
    }

    std::vector<std::wstring> GetElementPresetsList(const std::wstring& typeName) const override {
        if (!karbis::IsSafePresetName(typeName))
            return {};
        std::vector<std::wstring> names = karbis_presets_impl::ListByExtension(
            _elementsFolder, std::wstring(karbis_presets_impl::kElementExtension) + typeName);
        // Leaves out the files whose names GetElementPresetPath would refuse, so that each listed
        // name can be passed back to it.
        std::erase_if(names, [](const std::wstring& name) { return !karbis::IsSafePresetName(name); });
        return names;
    }

    bool DeleteElementPreset(const std::wstring_view& name, const std::wstring& typeName) const override {
        const std::wstring path = GetElementPresetPath(name, typeName);
        return !path.empty() && fs::FsPointer()->DelFile(path.c_str());
    }

    std::wstring GetProcWorkDirPath() const override { return _workFolder; }

private:
    // One prefix at most, case-sensitive; a name that is only a prefix becomes empty.
    static std::wstring _RemovePresetNamePrefix(std::wstring_view name) {
        using namespace karbis_presets_impl;
        if (StartsWith(name, kFactoryPrefix))
            name.remove_prefix(kFactoryPrefix.size());
        else if (StartsWith(name, kCustomPrefix))
            name.remove_prefix(kCustomPrefix.size());
        return std::wstring(name);
    }

    // All four paths end in a slash and are set only by the constructor, which lets the const
    // methods append file names directly.
    std::wstring _baseFolder;
    std::wstring _workFolder;
    std::wstring _customerFolder;
    std::wstring _elementsFolder;
};

std::shared_ptr<IAudioProcessorKarbisPresets> GetAudioProcessorKarbisPresets(const std::wstring_view& baseFolder) {
    return std::make_shared<AudioProcessorKarbisPresets>(baseFolder);
}

}  // namespace media
