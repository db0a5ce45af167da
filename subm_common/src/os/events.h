#pragma once

// Event objects with the interface of the Win32 event calls. Waits measure their time-out on
// the monotonic clock, so a step of the wall clock neither stretches nor cuts them.

#include <cstdint>

typedef void* HANDLE;

// Wait time meaning "no limit".
inline constexpr uint64_t INFINITE = UINT64_MAX;

// Attributes and name are ignored. manualReset != 0: stays signalled until ResetEvent and a
// signal wakes every waiter; 0: a successful wait consumes the signal and a signal wakes one
// waiter. initialState != 0 creates it signalled. Null when it cannot be created.
HANDLE CreateEvent(void* securityAttributes, int manualReset, int initialState, const wchar_t* name);
int SetEvent(HANDLE event);
int ResetEvent(HANDLE event);
// 0 when signalled within `ms` milliseconds, 110 when the time passes first (a time of 0 only
// tests, and also answers 110 while another thread holds the event), another system error
// number when the wait fails. INFINITE waits without limit.
int WaitForSingleObject(HANDLE event, uint64_t ms);
int CloseHandle(HANDLE event);
