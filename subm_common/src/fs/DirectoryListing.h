#pragma once
// One level of a folder read into a container, in the constructor of Dir::List. A filter
// decides by entry type and, optionally, by name; the container wrapper decides what is
// collected. The container is held by a shared pointer, so a caller can keep it after the list
// object is gone.
//
//   Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper> list(folder, L"data[0-9]+[.]json",
//                                                                   Dir::kListFiles);
//   auto paths = list.GetContainer();   // full paths, ordered by code point
//   if (list.GetErrorCode() != 0) ...   // system error code of the listing

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/FileSystem.h"

namespace Dir {

// Entry types to collect; they combine.
enum : uint32_t {
    kListFiles = 1,       // entries that are not folders
    kListFolders = 2,     // folders other than "." and ".."
    kListDotFolders = 4,  // the entries "." and ".."
};

// Order of the set and map containers: code point by code point, case-sensitive.
struct wstring_lessy {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// The name with every regular-expression character escaped, for building a name filter from a
// file or log name: the name then matches only itself.
std::wstring EscapeRegex(std::wstring_view name);

class AddAllNamesFilter {
public:
    AddAllNamesFilter() = default;
    explicit AddAllNamesFilter(const std::wstring&) {}
    bool CheckToAddName(const wchar_t*) const { return true; }
};

// Collects names that match the mask as a whole (ECMAScript syntax, case-insensitive). Without
// a mask only the empty name would match. An invalid mask throws std::regex_error.
class AddByRegexFilter {
public:
    AddByRegexFilter();
    explicit AddByRegexFilter(const std::wstring& mask);
    ~AddByRegexFilter();
    AddByRegexFilter(const AddByRegexFilter&);
    AddByRegexFilter& operator=(const AddByRegexFilter&);

    bool CheckToAddName(const wchar_t* name) const;

private:
    struct Regex;
    std::shared_ptr<const Regex> _regex;
};

class SetContainerWrapper {
public:
    using container_type = std::set<std::wstring, wstring_lessy>;
    SetContainerWrapper();
    const std::shared_ptr<container_type>& GetContainer() const { return _container; }

protected:
    void AddEntry(std::wstring&& fullPath, const fs::FindFileInfoW& info);
    std::shared_ptr<container_type> _container;
    std::wstring _slash;
};

class MapContainerWrapper {
public:
    using container_type = std::map<std::wstring, fs::FileDescription, wstring_lessy>;
    MapContainerWrapper();
    const std::shared_ptr<container_type>& GetContainer() const { return _container; }

protected:
    void AddEntry(std::wstring&& fullPath, const fs::FindFileInfoW& info);
    std::shared_ptr<container_type> _container;
    std::wstring _slash;
};

class VectorContainerWrapper {
public:
    using container_type = std::vector<std::wstring>;
    VectorContainerWrapper();
    const std::shared_ptr<container_type>& GetContainer() const { return _container; }

protected:
    void AddEntry(std::wstring&& fullPath, const fs::FindFileInfoW& info);
    std::shared_ptr<container_type> _container;
    std::wstring _slash;
};

template <class Filter, class Container>
class List : public Filter, public Container {
public:
    List(const std::wstring& path, uint32_t flags);
    List(const wchar_t* path, uint32_t flags);
    List(const std::wstring& path, const std::wstring& mask, uint32_t flags);
    List(const wchar_t* path, const wchar_t* mask, uint32_t flags);

    // The folder, normalised and without a trailing separator.
    const std::wstring& GetPath() const { return _path; }
    uint32_t GetFlags() const { return _flags; }
    // 0 after a complete listing; otherwise the system error code that ended it.
    int64_t GetErrorCode() const { return _errorCode; }

private:
    void _FillContainer();

    std::wstring _path;
    uint32_t _flags;
    int64_t _errorCode;
};

extern template class List<AddAllNamesFilter, SetContainerWrapper>;
extern template class List<AddAllNamesFilter, MapContainerWrapper>;
extern template class List<AddAllNamesFilter, VectorContainerWrapper>;
extern template class List<AddByRegexFilter, SetContainerWrapper>;
extern template class List<AddByRegexFilter, MapContainerWrapper>;
extern template class List<AddByRegexFilter, VectorContainerWrapper>;

}  // namespace Dir
