#pragma once

// The disk the media cache watches and the free space it keeps there, with the queries that
// find a disk's mount point and its free bytes; and the version of the operating-system image.

#include <cstdint>
#include <string>

namespace JSON {
class Value;
}

namespace Core {

struct DiskSpaceParameters {
    // Free space to keep, in MiB.
    uint64_t FreeSpaceAvailable = 0;
    // The device as the first column of "/proc/mounts" names it ("/dev/sda1"); empty: none.
    std::wstring DiskAnalyzeName;

    void GetToJson(JSON::Value& json) const;
    // Takes each member present with the right type; others keep their value. True.
    bool SetFromJson(const JSON::Value& json);
    // Nothing to check yet: a disk name is any text, matched against the mount table as it is.
    void CheckDiskName() {}

    // The mount point of the first line of the mount table whose device is exactly `device`;
    // empty when there is none or the table cannot be read.
    static std::string FindMountPoint(const std::string& device);
    // All free bytes of the file system mounted from `device` (those reserved for the
    // superuser included). Throws std::system_error naming the path when it cannot be queried.
    static uint64_t GetDiskFreeSpaceValue(const std::string& device);
    static uint64_t GetDiskFreeSpaceValue(const std::wstring& device);
};

bool operator==(const DiskSpaceParameters& a, const DiskSpaceParameters& b);
bool operator!=(const DiskSpaceParameters& a, const DiskSpaceParameters& b);

struct ImageHelper {
    // Empty: the image carries no version of its own yet.
    static std::wstring GetImageVersion() { return {}; }
};

}  // namespace Core
