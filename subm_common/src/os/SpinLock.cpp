#include "os/SpinLock.h"

#include <errno.h>
#include <functional>
#include <time.h>

uint32_t SpinLockOneWriterSharedRead::BeginRead() const {
    for (;;) {
        const uint32_t seq = m_seq.load();
        if ((seq & 1u) == 0) {
            return seq;
        }
    }
}

#if defined(__SANITIZE_THREAD__)
// The ThreadSanitizer runtime's annotations (no header declares them).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace {

// A sequence-lock reader copies the data while a writer may change it, by design: the copy is
// thrown away when the sequence moved. ThreadSanitizer sees that copy as a race (and does not
// model the fence), so in programs built with it the copy's reads go unchecked; its writes, into
// the reader's own copy, stay checked. (A suppression naming Read failed whenever the reader's
// stack had gone from TSan's history by the time a writer's access met its read.)
void CopyReadsUnchecked(const std::function<void()>& copy) {
#if defined(__SANITIZE_THREAD__)
    // Ended also when the copy throws, or the thread's later reads would go unchecked too.
    struct Unchecked {
        Unchecked() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
        ~Unchecked() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
        Unchecked(const Unchecked&) = delete;
        Unchecked& operator=(const Unchecked&) = delete;
    } unchecked;
#endif
    copy();
}

}  // namespace

bool SpinLockOneWriterSharedRead::Read(const std::function<void()>& copy) const {
    if (!copy) {
        throw std::bad_function_call();
    }
    for (;;) {
        const uint32_t seq = BeginRead();
        CopyReadsUnchecked(copy);
        if (IsReadOk(seq)) {
            return true;
        }
    }
}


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
