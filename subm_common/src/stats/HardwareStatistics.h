#pragma once

// The service's own consumption of the machine, read from the Linux process file system: the
// share of one processor that the process uses (minimum, average and maximum over a reporting
// period), resident memory split into shared and private parts, and the number of open file
// descriptors, each rendered as one "STATISTICS: " line for the debug log.
//
// Failed reads (a missing or odd /proc entry) are reported through an ErrorState (first
// failure, then one per minute) and leave the figures as they were; nothing is thrown to the
// caller.
//
// Not synchronised: the owner calls every operation from one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "stats/ErrorState.h"

class IHardwareComputation {
public:
    virtual ~IHardwareComputation() = default;

    // CalculateCPU, then CalculateMem.
    virtual void Calculate() = 0;
    // Processor share of the latest sample, in percent of one processor.
    virtual double CurrentCpu() const = 0;
    virtual double MinCpu() const = 0;
    virtual double AverageCpu() const = 0;
    virtual double MaxCpu() const = 0;
    // Figures of the last CalculateMem, in kB (0 before the first).
    virtual uint32_t CurrentTotalMemory() const = 0;
    virtual uint32_t CurrentSharedMemory() const = 0;
    virtual uint32_t CurrentPrivateMemory() const = 0;
    // "STATISTICS: Memory: total = 51234 kB, shared = 10240 kB, private = 40994 kB"
    virtual std::wstring GetMemoryLogRecord() const = 0;
    // Takes one processor sample covering the time since the previous one.
    virtual void CalculateCPU() = 0;
    virtual void CalculateMem() = 0;
    // Counts the open descriptors (the one used for the listing included).
    virtual void ReadHandles() = 0;
    // "STATISTICS: CPU: avg = 12.5 %, min = 3.0 %, max = 40.2 %", or "STATISTICS: CPU: NOT READY"
    // without a sample in the period.
    virtual std::wstring GetCpuLogRecord() const = 0;
    // Starts a new period of processor figures; the average keeps its value until the next
    // sample.
    virtual void RestartCounting() = 0;
    // "STATISTICS: PID 1234 Handles: 57"
    virtual std::wstring GetHandlesLogRecord() const = 0;
};

// A sampler of this process, already initialised.
std::shared_ptr<IHardwareComputation> CreateHardwareComputation();

class HardwareComputation : public IHardwareComputation {
public:
    // This process under "/proc/".
    HardwareComputation();
    // The process entries under procFolder (ending in "/") + processId, for a copy of /proc;
    // the clock decides the minutes in which failed reads are reported.
    HardwareComputation(std::string procFolder, std::string processId,
                        WallClockSeconds clock = &SystemWallClockSeconds);

    void Calculate() override;
    double CurrentCpu() const override { return _currentCpu; }
    double MinCpu() const override { return _cpuMin; }
    double AverageCpu() const override { return _cpuAverage; }
    double MaxCpu() const override { return _cpuMax; }
    uint32_t CurrentTotalMemory() const override { return _totalMemory; }
    uint32_t CurrentSharedMemory() const override { return _sharedMemory; }
    uint32_t CurrentPrivateMemory() const override { return _privateMemory; }
    std::wstring GetMemoryLogRecord() const override;
    void CalculateCPU() override;
    void CalculateMem() override;
    void ReadHandles() override;
    std::wstring GetCpuLogRecord() const override;
    void RestartCounting() override;
    std::wstring GetHandlesLogRecord() const override;

    // Adds one processor share to the period's minimum, maximum and average.
    void CalculateCpuMinMaxAverage(double value);

private:
    void _Init();

    std::string _procFolder;
    uint32_t _pageSize = 0;
    std::string _processId;
    uint64_t _lastElapsed = 0;
    uint64_t _lastSystem = 0;
    uint64_t _lastUser = 0;
    double _currentCpu = 0.0;
    uint32_t _totalMemory = 0;
    uint32_t _sharedMemory = 0;
    uint32_t _privateMemory = 0;
    uint32_t _handles = 0;
    double _cpuSum = 0.0;
    double _cpuMin;
    double _cpuAverage = 0.0;
    double _cpuMax;
    uint32_t _sampleCount = 0;
    ErrorState _errorState;
};
