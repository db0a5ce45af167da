/*
 * Turns the disk-watch settings to and from JSON, compares them, and finds how many bytes are free
 * on a named device. A free-space query first looks the device up in the mount table and then asks
 * the file system at that mount point, so a device that is not mounted ends in an exception. The
 * wide-text overload converts the name and takes the same path.
 */
#include "DiskSpaceParameters.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "SystemRoot.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace Core {

void DiskSpaceParameters::GetToJson(JSON::Value& json) const {
    json[L"FreeSpaceAvailable"] = static_cast<unsigned long>(FreeSpaceAvailable);
    json[L"DiskAnalyzeName"] = DiskAnalyzeName;
}

bool DiskSpaceParameters::SetFromJson(const JSON::Value& json) {
    json.GetTry(FreeSpaceAvailable, L"FreeSpaceAvailable");
    json.GetTry(DiskAnalyzeName, L"DiskAnalyzeName");
    return true;
}

bool operator==(const DiskSpaceParameters& a, const DiskSpaceParameters& b) {
    return a.FreeSpaceAvailable == b.FreeSpaceAvailable && a.DiskAnalyzeName == b.DiskAnalyzeName;
}

bool operator!=(const DiskSpaceParameters& a, const DiskSpaceParameters& b) { return !(a == b); }

std::string DiskSpaceParameters::FindMountPoint(const std::string& device) {
    std::ifstream mounts(SystemPath("/proc/mounts"));
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream words(line);
        std::string name;
        std::string mountPoint;
        if (words >> name >> mountPoint && name == device)
            return mountPoint;
    }
    return {};
}

uint64_t DiskSpaceParameters::GetDiskFreeSpaceValue(const std::string& device) {
    const std::string mountPoint = FindMountPoint(device);
    struct statvfs stats {};
    if (mountPoint.empty() || ::statvfs(mountPoint.c_str(), &stats) != 0) {
        // With an empty mount point statvfs was never called and errno is stale, hence ENOENT. The
        // code is saved before the message is built, since those allocations may change errno.
        const int error = mountPoint.empty() ? ENOENT : errno;
        throw std::system_error(error, std::generic_category(),
                                "cannot query the file system of \"" + device + "\" mounted on \"" + mountPoint + "\"");
    }
    // Both factors are widened first, so the product cannot wrap in a narrower type.
    return static_cast<uint64_t>(stats.f_bfree) * static_cast<uint64_t>(stats.f_frsize);
}

uint64_t DiskSpaceParameters::GetDiskFreeSpaceValue(const std::wstring& device) {
    return GetDiskFreeSpaceValue(text::UTF16_UTF8(device));
}

}  // namespace Core
