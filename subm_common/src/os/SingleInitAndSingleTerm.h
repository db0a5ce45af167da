#pragma once

// Runs a library's initialisation once for its first user and its termination once for its
// last. Meant for static objects: every field starts at zero and the destructor is trivial.

#include <atomic>
#include <cstdint>
#include <functional>

// `sync` alone would clash with the C library's sync(), hence os::sync.
namespace os::sync {

class SingleInitAndSingleTerm {
public:
    constexpr SingleInitAndSingleTerm() = default;

    // Called by every user when it starts using the facility. The first runs `init`; the others
    // return only after it has finished. When `init` throws, the exception passes to the caller
    // that ran it, that caller is not counted as a user, and the facility stays uninitialised
    // (a waiting user then runs `init` itself). An empty `init` throws std::bad_function_call.
    void CallOnceFirstTime(const std::function<void()>& init);
    // Called by every user when it stops. The last one runs `term` if the facility was
    // initialised and alone returns true. A later CallOnceFirstTime initialises again.
    bool CallOnceLastTime(const std::function<void()>& term);

    bool IsInitialized() const { return m_initialized.load() != 0; }
    bool IsTerminated() const { return m_terminated.load() != 0; }

private:
    std::atomic<int64_t> m_users{0};
    std::atomic<int64_t> m_lock{0};
    std::atomic<int64_t> m_waiters{0};
    std::atomic<int32_t> m_initialized{0};
    std::atomic<int32_t> m_terminated{0};
};

}  // namespace os::sync
