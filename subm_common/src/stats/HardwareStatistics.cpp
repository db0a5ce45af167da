/*
 * Samples the processor time, memory and open descriptors of a process and renders them as log
 * lines. Processor shares come from differences between successive times() calls, so construction
 * takes the first baseline and each sample replaces it. Memory and descriptor counts are read
 * afresh under the proc folder; a failed read goes to the shared ErrorState and leaves the old
 * figures standing. The log record methods only format stored values, so the matching reading has
 * to run first.
 */
#include "stats/HardwareStatistics.h"

#include <dirent.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "errors/ErrInfo.h"
#include "text/text_conv.h"

namespace {

// Above any real share, so the first sample of a period replaces it.
constexpr double kCpuMinStart = std::numeric_limits<double>::max();
constexpr double kCpuMaxStart = std::numeric_limits<double>::min();  // 2.2250738585072014e-308

}  // namespace

std::shared_ptr<IHardwareComputation> CreateHardwareComputation() {
    return std::make_shared<HardwareComputation>();
}

HardwareComputation::HardwareComputation() : HardwareComputation("/proc/", std::to_string(::getpid())) {}

// The folder and process id steer only the memory and descriptor readings; times() measures the
// calling process whatever id is given.
HardwareComputation::HardwareComputation(std::string procFolder, std::string processId,
                                         WallClockSeconds clock)
    : _procFolder(std::move(procFolder)),
      _processId(std::move(processId)),
      _cpuMin(kCpuMinStart),
      _cpuMax(kCpuMaxStart),
      _errorState(L"HardwareComputation: ", clock) {
    _Init();
}

void HardwareComputation::_Init() {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    _pageSize = pageSize > 0 ? static_cast<uint32_t>(pageSize) : 4096;
    struct tms now {};
    const clock_t elapsed = ::times(&now);
    _lastElapsed = elapsed == static_cast<clock_t>(-1) ? 0 : static_cast<uint64_t>(elapsed);
    _lastSystem = static_cast<uint64_t>(now.tms_stime);
    _lastUser = static_cast<uint64_t>(now.tms_utime);
}

void HardwareComputation::Calculate() {
    CalculateCPU();
    CalculateMem();
}

void HardwareComputation::CalculateCPU() {
    struct tms now {};
    const clock_t elapsedNow = ::times(&now);
    // A failed reading counts as no tick passed, which keeps the previous share.
    const uint64_t elapsed = elapsedNow == static_cast<clock_t>(-1) ? 0 : static_cast<uint64_t>(elapsedNow);
    const uint64_t system = static_cast<uint64_t>(now.tms_stime);
    const uint64_t user = static_cast<uint64_t>(now.tms_utime);
    // Both differences are in clock ticks, so the tick rate cancels out: 25 ticks of work over 100
    // elapsed give 25 %, and several busy threads can exceed 100 %. The comparisons keep the
    // unsigned differences from wrapping.
    if (_lastElapsed < elapsed && system >= _lastSystem && user >= _lastUser) {
        _currentCpu = static_cast<double>((system - _lastSystem) + (user - _lastUser)) /
                      static_cast<double>(elapsed - _lastElapsed) * 100.0;
    }
    _lastElapsed = elapsed;
    _lastSystem = system;
    _lastUser = user;
    // A share kept from before is counted as a sample too, so each call adds exactly one.
    CalculateCpuMinMaxAverage(_currentCpu);
}

void HardwareComputation::CalculateCpuMinMaxAverage(double value) {
    // Raised before the division, so the first sample divides by 1; shares of 10 and 20 give a sum
    // of 30 and an average of 15.
    ++_sampleCount;
    if (value < _cpuMin)
        _cpuMin = value;
    if (value > _cpuMax)
        _cpuMax = value;
    _cpuSum += value;
    _cpuAverage = _cpuSum / _sampleCount;
}

// The tick baseline stays, so the first sample of the new period still covers the time since the
// last one of the old.
void HardwareComputation::RestartCounting() {
    _sampleCount = 0;
    _cpuSum = 0.0;
    _cpuMin = kCpuMinStart;
    _cpuMax = kCpuMaxStart;
}

void HardwareComputation::CalculateMem() {
    const std::string path = _procFolder + _processId + "/statm";
    std::ifstream in(path);
    if (!in) {
        ErrInfo ei("CalculateMem", __FILE__, __LINE__);
        ei.StrError("Error reading file: " + path);
        _errorState.SetState(ei);
        return;
    }
    std::string line;
    std::getline(in, line);

    // Size, resident and shared pages; the rest of the line is not needed.
    int64_t pages[3] = {0, 0, 0};
    int count = 0;
    bool odd = false;
    std::istringstream words(line);
    std::string word;
    while (count < 3 && words >> word) {
        try {
            pages[count] = std::stol(word);
        } catch (const std::logic_error&) {  // not a number, or out of range
            odd = true;
            break;
        }
        if (pages[count] < 0) {
            odd = true;
            break;
        }
        ++count;
    }
    // Two numbers suffice, since resident pages come second; shared and private memory then keep
    // their earlier values. A bad third word rejects the whole line before any figure is changed.
    if (odd || count < 2) {
        ErrInfo ei("CalculateMem", __FILE__, __LINE__);
        ei.StrError("Error parsing file: " + path);
        _errorState.SetState(ei);
        return;
    }
    // Multiplied before dividing, so that a page size below 1024 would not become 0: 12808 pages
    // of 4096 bytes give 51232 kB.
    _totalMemory = static_cast<uint32_t>(pages[1] * _pageSize / 1024);
    if (count == 3) {
        _sharedMemory = static_cast<uint32_t>(pages[2] * _pageSize / 1024);
        // Shared pages above the resident ones would be an odd reading; it must not wrap.
        _privateMemory = _totalMemory >= _sharedMemory ? _totalMemory - _sharedMemory : 0;
    }
}

void HardwareComputation::ReadHandles() {
    const std::string path = _procFolder + _processId + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        ErrInfo ei("ReadHandles", __FILE__, __LINE__);
        ei.ApiLastError("Error reading folder: " + path);
        _errorState.SetState(ei);
        return;
    }
    // Counted in a local, so the stored figure changes only after the listing has ended.
    uint32_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    ::closedir(dir);
    _handles = count;
}

std::wstring HardwareComputation::GetCpuLogRecord() const {
    if (_sampleCount == 0)
        return L"STATISTICS: CPU: NOT READY";
    std::wostringstream os;
    // Keeps the decimal point the same whatever the global locale is.
    os.imbue(std::locale::classic());
    os << std::fixed << std::setprecision(1) << L"STATISTICS: CPU: avg = " << _cpuAverage << L" %, min = "
       << _cpuMin << L" %, max = " << _cpuMax << L" %";
    return std::move(os).str();
}

std::wstring HardwareComputation::GetMemoryLogRecord() const {
    return L"STATISTICS: Memory: total = " + std::to_wstring(_totalMemory) + L" kB, shared = " +
           std::to_wstring(_sharedMemory) + L" kB, private = " + std::to_wstring(_privateMemory) + L" kB";
}

std::wstring HardwareComputation::GetHandlesLogRecord() const {
    return L"STATISTICS: PID " + text::UTF8_UTF16(_processId) + L" Handles: " + std::to_wstring(_handles);
}
