#pragma once

// The time by which the thread's current pull must be answered. A consumer that has to hand its
// data on by then (a device thread filling a period) sets it around its pulls; a node that would
// wait for data (the buffer preloader) waits no longer and answers with nothing, which the
// consumer plays as silence. Without a deadline the time point is the largest one.
//
//     media::PullDeadlineScope deadline(media::PullClock::now() + halfPeriod);
//     MediaBuffer b = source->GetMediaData();

#include <chrono>

namespace media {

using PullClock = std::chrono::steady_clock;

class PullDeadlineScope {
public:
    explicit PullDeadlineScope(PullClock::time_point deadline) noexcept : _saved(_Current()) {
        _Current() = deadline;
    }
    ~PullDeadlineScope() { _Current() = _saved; }
    PullDeadlineScope(const PullDeadlineScope&) = delete;
    PullDeadlineScope& operator=(const PullDeadlineScope&) = delete;

    // The calling thread's deadline; the largest time point when none is set.
    static PullClock::time_point Get() noexcept { return _Current(); }

private:
    static PullClock::time_point& _Current() noexcept {
        thread_local PullClock::time_point deadline = PullClock::time_point::max();
        return deadline;
    }

    const PullClock::time_point _saved;
};

}  // namespace media
