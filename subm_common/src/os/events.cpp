/*
 * Builds Win32-style events from a mutex, a condition variable and a flag. SetEvent changes the
 * flag under the mutex and wakes waiters; WaitForSingleObject sleeps until it sees the flag set,
 * then leaves it set (manual reset) or clears it (auto reset). The caller owns the handle from
 * CreateEvent until CloseHandle, and a null handle gets EINVAL.
 */
#include "os/events.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

static_assert(ETIMEDOUT == 110, "the wait result for a time-out is 110");

namespace {

// Deadlines are taken and waited for on this clock (the condition variable is made with it too).
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;

// `signalled` is read and written under the mutex once the event exists; `manualReset` stays as
// created.
struct EventObject {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
    bool manualReset;
};

EventObject* ToEvent(HANDLE h) {
    return static_cast<EventObject*>(h);
}

// Absolute deadline `ms` from now on the wait clock; false when it lies beyond what a timespec
// holds (the caller then waits without limit).
bool MakeDeadline(uint64_t ms, timespec& deadline) {
    timespec now;
    if (clock_gettime(kWaitClock, &now) != 0) {
        return false;
    }
    constexpr uint64_t kMaxSeconds = uint64_t(1) << 40;  // about 35000 years
    const uint64_t addSec = ms / 1000;
    if (addSec > kMaxSeconds) {
        return false;
    }
    // One carry is enough, as both nanosecond parts are below a second: 10 s 400000000 ns plus
    // 2750 ms gives 12 s 1150000000 ns, stored as 13 s 150000000 ns.
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(addSec);
    deadline.tv_nsec = now.tv_nsec + static_cast<long>((ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return true;
}

// Called with the mutex held and the event signalled: the wait succeeds.
int Consume(EventObject* e) {
    if (!e->manualReset) {
        e->signalled = false;
    }
    return 0;
}

}  // namespace

HANDLE CreateEvent(void* /*securityAttributes*/, int manualReset, int initialState, const wchar_t* /*name*/) {
    EventObject* e = new (std::nothrow) EventObject;
    if (e == nullptr) {
        return nullptr;
    }
    e->signalled = initialState != 0;
    e->manualReset = manualReset != 0;
    if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
        delete e;
        return nullptr;
    }
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_condattr_setclock(&attr, kWaitClock) == 0 && pthread_cond_init(&e->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        pthread_mutex_destroy(&e->mutex);
        delete e;
        return nullptr;
    }
    return e;
}

int SetEvent(HANDLE event) {
    EventObject* e = ToEvent(event);
    if (e == nullptr) {
        return EINVAL;
    }
    pthread_mutex_lock(&e->mutex);
    // Signals are not counted: two calls before a wait release only one waiter of an auto-reset
    // event.
    e->signalled = true;
    if (e->manualReset) {
        pthread_cond_broadcast(&e->cond);
    } else {
        pthread_cond_signal(&e->cond);
    }
    pthread_mutex_unlock(&e->mutex);
    return 0;
}

int ResetEvent(HANDLE event) {
    EventObject* e = ToEvent(event);
    if (e == nullptr) {
        return EINVAL;
    }
    pthread_mutex_lock(&e->mutex);
    // A waiter that was woken but has not yet retaken the mutex finds the flag cleared and goes on
    // waiting.
    e->signalled = false;
    pthread_mutex_unlock(&e->mutex);
    return 0;
}

int WaitForSingleObject(HANDLE event, uint64_t ms) {
    EventObject* e = ToEvent(event);
    if (e == nullptr) {
        return EINVAL;
    }
    if (ms == 0) {
        if (pthread_mutex_trylock(&e->mutex) != 0) {
            return ETIMEDOUT;
        }
        const int rc = e->signalled ? Consume(e) : ETIMEDOUT;
        pthread_mutex_unlock(&e->mutex);
        return rc;
    }
    timespec deadline;
    const bool limited = ms != INFINITE && MakeDeadline(ms, deadline);
    pthread_mutex_lock(&e->mutex);
    int rc = 0;
    // Wake-ups may be spurious, or another waiter may have consumed the signal, so the flag
    // decides. The deadline is absolute, so repeating does not lengthen the wait.
    while (!e->signalled) {
        const int wrc = limited ? pthread_cond_clockwait(&e->cond, &e->mutex, kWaitClock, &deadline)
                                : pthread_cond_wait(&e->cond, &e->mutex);
        if (wrc == ETIMEDOUT) {
            // The signal may arrive between the time-out and the return of the mutex; it then
            // counts as success.
            rc = e->signalled ? 0 : ETIMEDOUT;
            break;
        }
        if (wrc != 0 && wrc != EINTR) {
            rc = wrc;
            break;
        }
    }
    if (rc == 0) {
        Consume(e);
    }
    pthread_mutex_unlock(&e->mutex);
    return rc;
}

int CloseHandle(HANDLE event) {
    EventObject* e = ToEvent(event);
    if (e == nullptr) {
        return EINVAL;
    }
    // No thread may still be waiting on the event or using it here.
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
    delete e;
    return 0;
}
