/*
 * Lists one folder level through the file system object and hands the wanted entries to a
 * container. All the work happens in the List constructors: they set up the filter and container
 * bases, then call _FillContainer, which tests each entry's type against the flags, then its name
 * against the filter, and passes the joined path to AddEntry. _errorCode starts as an invalid
 * system code and is replaced once the folder has been tried. The template bodies live here, so
 * other sources can use just the combinations instantiated at the end.
 */
#include "fs/DirectoryListing.h"

#include <cwchar>
// GCC 12 reports a false "may be used uninitialized" inside the standard regex automaton.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "fs/path_helpers.h"
#include "os/system_helpers.h"

namespace Dir {

bool wstring_lessy::operator()(const std::wstring& a, const std::wstring& b) const {
    return fs::CompareFileNames(a.c_str(), b.c_str()) < 0;
}

// Puts a backslash before each character found in kSpecial and copies the rest: data.1(a) becomes
// data\.1\(a\).
std::wstring EscapeRegex(std::wstring_view name) {
    static constexpr std::wstring_view kSpecial = L"\\^$.|?*+()[]{}/";
    std::wstring out;
    out.reserve(name.size());
    for (wchar_t c : name) {
        if (kSpecial.find(c) != std::wstring_view::npos)
            out += L'\\';
        out += c;
    }
    return out;
}

struct AddByRegexFilter::Regex {
    explicit Regex(const std::wstring& mask)
        : re(mask, std::regex_constants::ECMAScript | std::regex_constants::icase) {}
    std::wregex re;
};

AddByRegexFilter::AddByRegexFilter() : _regex(std::make_shared<Regex>(std::wstring())) {}
AddByRegexFilter::AddByRegexFilter(const std::wstring& mask) : _regex(std::make_shared<Regex>(mask)) {}
AddByRegexFilter::~AddByRegexFilter() = default;
AddByRegexFilter::AddByRegexFilter(const AddByRegexFilter&) = default;
AddByRegexFilter& AddByRegexFilter::operator=(const AddByRegexFilter&) = default;

bool AddByRegexFilter::CheckToAddName(const wchar_t* name) const {
    return std::regex_match(name, _regex->re);
}

SetContainerWrapper::SetContainerWrapper()
    : _container(std::make_shared<container_type>()), _slash(1, fs::GetFilePathSlashCharW()) {}

void SetContainerWrapper::AddEntry(std::wstring&& fullPath, const fs::FindFileInfoW&) {
    _container->insert(std::move(fullPath));
}

MapContainerWrapper::MapContainerWrapper()
    : _container(std::make_shared<container_type>()), _slash(1, fs::GetFilePathSlashCharW()) {}

// The description takes size, times and attributes from the finder's record; the name survives
// only inside the key. A path already present keeps its first description.
void MapContainerWrapper::AddEntry(std::wstring&& fullPath, const fs::FindFileInfoW& info) {
    _container->emplace(std::move(fullPath), fs::FileDescription(info));
}

VectorContainerWrapper::VectorContainerWrapper()
    : _container(std::make_shared<container_type>()), _slash(1, fs::GetFilePathSlashCharW()) {}

void VectorContainerWrapper::AddEntry(std::wstring&& fullPath, const fs::FindFileInfoW&) {
    _container->push_back(std::move(fullPath));
}

namespace {
// A std::wstring must not be built from a null pointer, so null becomes the empty text.
const wchar_t* OrEmpty(const wchar_t* s) {
    return s != nullptr ? s : L"";
}

struct FinderGuard {
    fs::IFileFinder* finder;
    ~FinderGuard() { fs::Destroy(finder); }
};
}  // namespace

template <class F, class C>
List<F, C>::List(const std::wstring& path, uint32_t flags)
    : F(), C(), _path(path), _flags(flags), _errorCode(os::getInvalidSysErrCode()) {
    _FillContainer();
}

template <class F, class C>
List<F, C>::List(const wchar_t* path, uint32_t flags)
    : F(), C(), _path(OrEmpty(path)), _flags(flags), _errorCode(os::getInvalidSysErrCode()) {
    _FillContainer();
}

template <class F, class C>
List<F, C>::List(const std::wstring& path, const std::wstring& mask, uint32_t flags)
    : F(mask), C(), _path(path), _flags(flags), _errorCode(os::getInvalidSysErrCode()) {
    _FillContainer();
}

template <class F, class C>
List<F, C>::List(const wchar_t* path, const wchar_t* mask, uint32_t flags)
    : F(std::wstring(OrEmpty(mask))),
      C(),
      _path(OrEmpty(path)),
      _flags(flags),
      _errorCode(os::getInvalidSysErrCode()) {
    _FillContainer();
}

template <class F, class C>
void List<F, C>::_FillContainer() {
    // Declared before the guard and so destroyed after it: the finder goes while this reference
    // still keeps the file system object alive.
    fs::FsPointer fsHandle;
    fs::EnsureNormalizedFilePath(_path);
    // The root would lose its only separator below; it is still opened as "/", and its entries
    // are named "/" + name.
    const bool isRoot = _path == L"/";
    fs::EnsureNoTrailingSlash(_path);

    fs::FindFileInfoW info;
    // Opening also reads the first entry into info, so the loop handles an entry before it asks
    // for the next one.
    FinderGuard guard{fsHandle->OpenFileFinder(isRoot ? L"/" : _path.c_str(), info)};
    _errorCode = 0;
    if (guard.finder == nullptr) {
        // Code 0 with a null finder means the folder opened but gave no entry: an empty listing,
        // not a failure.
        _errorCode = fsHandle->GetLastError();
        return;
    }
    for (;;) {
        const bool isFolder = (info.attributes & fs::kAttrDirectory) != 0;
        const bool isDot =
            isFolder && (std::wcscmp(info.name, L".") == 0 || std::wcscmp(info.name, L"..") == 0);
        // Each entry gets exactly one bit. With kListFiles | kListFolders (3) the entry "." has
        // bit 4, and 3 & 4 is 0, so it is left out although it is a folder.
        const uint32_t typeBit = isDot ? kListDotFolders : isFolder ? kListFolders : kListFiles;
        if ((_flags & typeBit) != 0 && this->CheckToAddName(info.name))
            this->AddEntry(_path + this->_slash + info.name, info);
        if (!guard.finder->FindNext(info)) {
            // FindNext returns false both at the end and on an error; the finder's code, 0 at the
            // end, tells them apart.
            _errorCode = guard.finder->GetLastError();
            break;
        }
    }
}

template class List<AddAllNamesFilter, SetContainerWrapper>;
template class List<AddAllNamesFilter, MapContainerWrapper>;
template class List<AddAllNamesFilter, VectorContainerWrapper>;
template class List<AddByRegexFilter, SetContainerWrapper>;
template class List<AddByRegexFilter, MapContainerWrapper>;
template class List<AddByRegexFilter, VectorContainerWrapper>;

}  // namespace Dir
