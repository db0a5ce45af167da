#pragma once
// The table of mounted network shares (//server/share) and their local mount points, read once
// from the system's list of mounted file systems. Paths on a share are rewritten to the local
// folder where it is mounted before the file layer opens or copies them.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fs {

class IProcMounts {
public:
    virtual ~IProcMounts() = default;
    // Normalises the path in place and replaces a known share prefix by its mount point;
    // returns the same string.
    virtual std::string& GetLocalPath(std::string& path) = 0;
    // True when at least one network share is known.
    virtual bool MountsExists() const = 0;
};

class ProcMounts : public IProcMounts {
public:
    static constexpr const char* kDefaultMountsFile = "/proc/mounts";

    // Reads the system's table.
    ProcMounts();
    // Reads a table in the same format from another file.
    explicit ProcMounts(const std::string& mountsFilePath);
    // A table made from text in the format of the mounts file.
    static std::unique_ptr<ProcMounts> FromText(std::string_view mountsText);

    std::string& GetLocalPath(std::string& path) override;
    bool MountsExists() const override { return !_shares.empty(); }

    // Adds the network shares of the system's table.
    void ReadMountsFile();
    // The first two space-separated fields of a mounts line (device and mount point), or an
    // empty list when the line does not have them.
    std::vector<std::string> GetSplitPath(const std::string& line) const;

    const std::map<std::string, std::string>& Shares() const { return _shares; }

private:
    struct NoRead {};
    explicit ProcMounts(NoRead) {}
    void _ReadMountsFile(const std::string& path);
    void _AddLine(const std::string& line);

    // Share (normalised, lower case) -> local mount point as listed.
    std::map<std::string, std::string> _shares;
};

// Counted handle to the one process-wide mount table, created on first use.
template <class T>
class IProcMountsPtrBase {
public:
    IProcMountsPtrBase();
    IProcMountsPtrBase(const IProcMountsPtrBase&);
    IProcMountsPtrBase& operator=(const IProcMountsPtrBase&) { return *this; }
    ~IProcMountsPtrBase() { Finalize(); }

    T* operator->();
    const T* operator->() const;

    // Gives back this handle's reference (once); the last one destroys the table.
    void Finalize();

private:
    bool _released = false;
};

extern template class IProcMountsPtrBase<IProcMounts>;
using IProcMountsPtr = IProcMountsPtrBase<IProcMounts>;

// Keeps the table alive from start-up to exit once it has been made: one for the process.
inline IProcMountsPtr static_ptr_to_my_singleton_IProcMounts;

}  // namespace fs
