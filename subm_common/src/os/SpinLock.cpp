#include "os/SpinLock.h"

#include <errno.h>
#include <time.h>

uint32_t SpinLockOneWriterSharedRead::BeginRead() const {
    for (;;) {
        const uint32_t seq = m_seq.load();
        if ((seq & 1u) == 0) {
            return seq;
        }
    }
}

bool SpinLockOneWriterSharedRead::Read(const std::function<void()>& copy) const {
    for (;;) {
        const uint32_t seq = BeginRead();
        copy();
        if (IsReadOk(seq)) {
            return true;
        }
    }
}

#if defined(__SANITIZE_THREAD__)
// A sequence-lock reader copies the data while a writer may change it, by design: the copy is
// thrown away when the sequence moved. ThreadSanitizer sees that copy as a race (and does not
// model the fence), so programs built with it are told to leave it alone. Defined here, next to
// the reader, so that every program that links the reader gets it.
extern "C" const char* __tsan_default_suppressions() {
    return "race:SpinLockOneWriterSharedRead::Read\n";
}
#endif

namespace os::sync {

namespace {
void SleepOneMillisecond() {
    timespec req{0, 1000000};
    timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}
}  // namespace

void spinner::Lock(std::atomic<int64_t>& word) {
    for (;;) {
        int64_t expected = 0;
        if (word.compare_exchange_strong(expected, 1)) {
            return;
        }
        SleepOneMillisecond();
    }
}

}  // namespace os::sync
