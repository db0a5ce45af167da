#pragma once

// Busy-wait locks for very short critical sections (adding a sample to a statistic), sequence
// locks for data that many threads read and few write, and a sleeping lock on a 64-bit word
// for rare events (start-up and shut-down).

#include <atomic>
#include <cstdint>
#include <functional>

// A one-byte lock that spins without pausing; guard only a few instructions with it.
class SpinLock {
public:
    void Lock() {
        while (m_locked.exchange(1) != 0) {
        }
    }
    void Unlock() { m_locked.store(0); }

private:
    std::atomic<uint8_t> m_locked{0};
};

// Sequence lock for one writer at a time (writers arrange that among themselves) and any number
// of readers. Readers copy the data and repeat when a write overlapped the copy.
class SpinLockOneWriterSharedRead {
public:
    void LockWrite() { m_seq.fetch_add(1); }
    void UnlockWrite() { m_seq.fetch_add(1); }

    // Waits until no write is in progress; returns the sequence to pass to IsReadOk.
    uint32_t BeginRead() const;
    // No write began or ended since BeginRead returned `seq`. The fence keeps the reads of the
    // copy from moving below the second sequence load; without it a torn copy could pass.
    bool IsReadOk(uint32_t seq) const {
        std::atomic_thread_fence(std::memory_order_acquire);
        return m_seq.load(std::memory_order_relaxed) == seq;
    }
    // Runs `copy` until it ran without a write overlapping it; always true. `copy` must only
    // copy the protected data, as it may run several times. Throws std::bad_function_call when
    // empty.
    bool Read(const std::function<void()>& copy) const;

protected:
    std::atomic<uint32_t> m_seq{0};
};

// The sequence lock with writers serialised among themselves by a spinning writer flag.
class SpinLockSharedRead : public SpinLockOneWriterSharedRead {
public:
    void LockWrite() {
        while (m_writer.exchange(1) != 0) {
        }
        m_seq.fetch_add(1);
    }
    void UnlockWrite() {
        m_seq.fetch_add(1);
        m_writer.store(0);
    }

private:
    std::atomic<uint8_t> m_writer{0};
};

// `sync` alone would clash with the C library's sync(), hence os::sync.
namespace os::sync {

// Lock on a caller's 64-bit word (0 free, 1 held) that sleeps 1 ms between attempts.
struct spinner {
    static void Lock(std::atomic<int64_t>& word);
    static void Release(std::atomic<int64_t>& word) { word.exchange(0); }
    static bool IsLocked(const std::atomic<int64_t>& word) { return word.load() != 0; }
};

}  // namespace os::sync
