#include "fs/MountTable.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "fs/path_helpers.h"
#include "os/SingletonMutexAllocator.h"
#include "text/text_conv.h"

namespace fs {

SingletonMutexAllocator obj_mutex;
std::atomic<ProcMounts*> obj_ptr{nullptr};

ProcMounts::ProcMounts() {
    ReadMountsFile();
}

ProcMounts::ProcMounts(const std::string& mountsFilePath) {
    _ReadMountsFile(mountsFilePath);
}

std::unique_ptr<ProcMounts> ProcMounts::FromText(std::string_view mountsText) {
    std::unique_ptr<ProcMounts> table(new ProcMounts(NoRead{}));
    std::istringstream in{std::string(mountsText)};
    std::string line;
    while (std::getline(in, line))
        table->_AddLine(line);
    return table;
}

void ProcMounts::ReadMountsFile() {
    _ReadMountsFile(kDefaultMountsFile);
}

void ProcMounts::_ReadMountsFile(const std::string& path) {
    // Read with the standard library, not through the file-system object: that object consults
    // this table when it opens a file.
    std::ifstream in(path);
    if (!in.is_open())
        return;
    std::string line;
    while (std::getline(in, line))
        _AddLine(line);
}

void ProcMounts::_AddLine(const std::string& line) {
    if (line.size() < 2 || line[0] != '/' || line[1] != '/')
        return;
    std::vector<std::string> fields = GetSplitPath(line);
    if (fields.empty())
        return;
    EnsureNormalizedFilePath(fields[0]);
    _shares[text::ToLowerUtf8(fields[0])] = fields[1];
}

std::vector<std::string> ProcMounts::GetSplitPath(const std::string& line) const {
    size_t first = line.find(' ');
    if (first == std::string::npos || first + 1 >= line.size())
        return {};
    size_t second = line.find(' ', first + 1);
    if (second == std::string::npos)
        return {};
    return {line.substr(0, first), line.substr(first + 1, second - first - 1)};
}

std::string& ProcMounts::GetLocalPath(std::string& path) {
    EnsureNormalizedFilePath(path);
    // Candidate prefixes end just before a "/"; the longest share wins. Each prefix is
    // lower-cased on its own, so the split point stays right even where case mapping changes
    // the byte length of a character.
    size_t p = path.rfind('/');
    while (p != std::string::npos && p >= 1) {
        auto it = _shares.find(text::ToLowerUtf8(std::string_view(path).substr(0, p)));
        if (it != _shares.end()) {
            path = it->second + path.substr(p);
            break;
        }
        if (p == 1)
            break;
        p = path.rfind('/', p - 1);
    }
    return path;
}

template <class T>
IProcMountsPtrBase<T>::IProcMountsPtrBase() {
    obj_mutex.EnsureAllocatedMutex(false);
}

template <class T>
IProcMountsPtrBase<T>::IProcMountsPtrBase(const IProcMountsPtrBase&) {
    obj_mutex.EnsureAllocatedMutex(false);
}

namespace {
// Runs inside the last release, before any new user can get past EnsureAllocatedMutex: the
// table is unpublished and deleted before anybody can look it up again, and the pointer deleted
// is the one published at that moment.
void DeleteMountTable() {
    delete obj_ptr.exchange(nullptr, std::memory_order_acq_rel);
}
}  // namespace

template <class T>
void IProcMountsPtrBase<T>::Finalize() {
    if (_released)
        return;
    _released = true;
    obj_mutex.ReleaseMutex(&DeleteMountTable);
}

template <class T>
T* IProcMountsPtrBase<T>::operator->() {
    ProcMounts* table = obj_ptr.load(std::memory_order_acquire);
    if (table == nullptr) {
        std::lock_guard<std::mutex> lock(*obj_mutex.GetMutex());
        table = obj_ptr.load(std::memory_order_acquire);
        if (table == nullptr) {
            table = new ProcMounts();
            obj_ptr.store(table, std::memory_order_release);
        }
    }
    return table;
}

template <class T>
const T* IProcMountsPtrBase<T>::operator->() const {
    return const_cast<IProcMountsPtrBase*>(this)->operator->();
}

template class IProcMountsPtrBase<IProcMounts>;

}  // namespace fs
