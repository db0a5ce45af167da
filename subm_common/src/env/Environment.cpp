#include "env/Environment.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "debuglog/IDebugLog.h"
#include "debuglog/IStackTraceLogger.h"
#include "debuglog/IUsageCounterManager.h"

// The count of holders and the lock under which the environment is made and taken down. The
// lock lives for the whole process (constant-initialised, trivially destroyed), so that the
// environment is always taken down under it: a lock that went away with the last count would
// let a new holder read the pointer while the old environment is being freed.
IEnvironment* Environment::_ShPtEnvironment = nullptr;

namespace {

constinit std::mutex env_mutex;
// Accessors alive, plus one while an environment exists that Finalize has not yet released.
constinit std::atomic<int64_t> env_count{0};
// Both guarded by env_mutex.
constinit bool env_extra_count = false;
constinit bool env_finalized = false;
// Set while this thread builds the environment: a use from inside the build (an error logged
// by one of the services being started) gets the closed environment instead of waiting on
// itself.
constinit thread_local bool tl_creating = false;

// What accessors see when there is no environment to give: no services at all.
class ClosedEnvironment final : public IEnvironment {
public:
    std::shared_ptr<IDebugLog> DebugLog() override { return nullptr; }
    std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return nullptr; }
    std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override { return nullptr; }
    const std::wstring& GetWorkingPath() const override { return _path; }

private:
    const std::wstring _path;
};

IEnvironment* Closed() {
    // Never destroyed: static destructors that run after this one's would still reach it.
    static ClosedEnvironment* const closed = new ClosedEnvironment;
    return closed;
}

IEnvironment* Build(const wchar_t* workingPath) {
    tl_creating = true;
    try {
        IEnvironment* env = IEnvironment::Create(workingPath);
        tl_creating = false;
        return env;
    } catch (...) {
        tl_creating = false;
        throw;
    }
}

}  // namespace

Environment::Environment() noexcept {
    env_count.fetch_add(1, std::memory_order_relaxed);
}

Environment::Environment(const Environment&) noexcept {
    env_count.fetch_add(1, std::memory_order_relaxed);
}

Environment::~Environment() {
    _ReleaseCount();
}

void Environment::_ReleaseCount() noexcept {
    if (env_count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    IEnvironment* dead = nullptr;
    {
        std::lock_guard<std::mutex> lock(env_mutex);
        // A holder that came in after the count reached zero keeps the environment.
        if (env_count.load(std::memory_order_acquire) == 0)
            std::swap(dead, _ShPtEnvironment);
    }
    // Outside the lock: the services may still log, and so reach the accessor, while they stop.
    delete dead;
}

IEnvironment* Environment::Get() const {
    if (tl_creating)
        return Closed();
    std::lock_guard<std::mutex> lock(env_mutex);
    if (_ShPtEnvironment == nullptr) {
        if (env_finalized)
            return Closed();
        _ShPtEnvironment = Build(nullptr);
        env_extra_count = true;
        env_count.fetch_add(1, std::memory_order_relaxed);
    }
    return _ShPtEnvironment;
}

bool Environment::InitWithWorkingPath(const wchar_t* workingPath) {
    if (tl_creating)
        return false;
    std::lock_guard<std::mutex> lock(env_mutex);
    if (_ShPtEnvironment != nullptr)
        return false;
    _ShPtEnvironment = Build(workingPath);
    env_extra_count = true;
    env_finalized = false;
    env_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool Environment::InitWithEnvironment(std::unique_ptr<IEnvironment> environment) {
    if (environment == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> lock(env_mutex);
        if (_ShPtEnvironment == nullptr) {
            _ShPtEnvironment = environment.release();
            env_extra_count = true;
            env_finalized = false;
            env_count.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;  // the one given is destroyed here, outside the lock
}

void Environment::Finalize() {
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(env_mutex);
        env_finalized = true;
        release = std::exchange(env_extra_count, false);
    }
    if (release)
        _ReleaseCount();
}
