#pragma once

// The process environment: owns the process debug log, the usage-counter manager, the
// process-wide signal map and the fatal-signal stack-trace logger, and keeps the working path.
// Made by IEnvironment::Create on the first use of `Environment`.

#include <memory>
#include <string>

#include "env/Environment.h"

class EnvironmentCommon : public IEnvironment {
public:
    // A null working path means the folder of the running executable; the debug log is made
    // with the path exactly as given (null included).
    explicit EnvironmentCommon(const wchar_t* workingPath);
    // The same, with a debug log made by the caller in place of the process log (an embedding
    // program or a test that records what is written).
    EnvironmentCommon(const wchar_t* workingPath, std::shared_ptr<IDebugLog> debugLog);
    EnvironmentCommon(const EnvironmentCommon&) = delete;
    EnvironmentCommon& operator=(const EnvironmentCommon&) = delete;
    ~EnvironmentCommon() override;

    std::shared_ptr<IDebugLog> DebugLog() override { return _debugLog; }
    std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return _stackTraceLogger; }
    std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override { return _usageCounterManager; }
    const std::wstring& GetWorkingPath() const override { return _workingPath; }

private:
    void _StartServices();

    std::shared_ptr<IDebugLog> _debugLog;
    std::shared_ptr<IStackTraceLogger> _stackTraceLogger;
    std::shared_ptr<cmn::IUsageCounterManager> _usageCounterManager;
    std::wstring _workingPath;
};
