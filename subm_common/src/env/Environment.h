#pragma once

// The process environment: one object per process that owns the debug log, the stack-trace
// logger, the usage-counter manager and the working path. Code reaches it through the counted
// accessor `Environment`, made on the stack:
//
//     Environment env;
//     if (auto log = env->DebugLog())
//         log->LogRecord(L"text");
//
// The first use creates the environment; it lives while any accessor exists and until
// `Environment::Finalize`. After `Finalize` has ended it, later accessors do not build a new
// one on their own (a static destructor running at exit must not start a debug log, threads
// and signal handlers again): they see a closed environment without services until
// `InitWithWorkingPath` or `InitWithEnvironment` makes a new one explicitly.

#include <memory>
#include <string>

class IDebugLog;
class IStackTraceLogger;
namespace cmn {
class IUsageCounterManager;
}

class IEnvironment {
public:
    // A new process environment (an EnvironmentCommon); the caller owns it. A null working
    // path means the folder of the running executable.
    static IEnvironment* Create(const wchar_t* workingPath);

    virtual ~IEnvironment() = default;
    // Null when the process has no debug log.
    virtual std::shared_ptr<IDebugLog> DebugLog() = 0;
    virtual std::shared_ptr<IStackTraceLogger> StackTraceLogger() = 0;
    virtual std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() = 0;
    virtual const std::wstring& GetWorkingPath() const = 0;
};

class Environment {
public:
    // Each accessor holds one count that keeps the environment alive.
    Environment() noexcept;
    Environment(const Environment&) noexcept;
    Environment& operator=(const Environment&) noexcept { return *this; }
    ~Environment();

    // The environment, made on first use. The pointer stays valid while this accessor lives.
    IEnvironment* operator->() const { return Get(); }
    IEnvironment* Get() const;

    // Makes the environment with the given working path unless one exists; true when made here.
    static bool InitWithWorkingPath(const wchar_t* workingPath);
    // Installs a ready-made environment (taking ownership) unless one exists; true when
    // installed. For embedding programs and tests that bring their own debug log.
    static bool InitWithEnvironment(std::unique_ptr<IEnvironment> environment);
    // Gives back the count the environment was created with and closes the accessor: the
    // environment is destroyed as soon as no accessor holds it, and is not re-created
    // implicitly afterwards.
    static void Finalize();

private:
    static void _ReleaseCount() noexcept;

    // The environment; made and taken down under the accessor's lock.
    static IEnvironment* _ShPtEnvironment;
};
