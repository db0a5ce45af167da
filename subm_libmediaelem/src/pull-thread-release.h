#pragma once

// Dropping the last reference to a source chain tears the whole chain down: decoders, file
// readers, buffers, threads to join. A pulling (device) thread must not do that, so a node that
// lets go of a source on its pulling thread hands the reference here instead, and the process's
// release thread drops it.
//
//     std::shared_ptr<IMediaSource> held = _source.Load();
//     MediaBuffer b = held->GetMediaData();
//     impl::ReleaseOffPullThread(std::move(held));   // freed elsewhere if it was the last one
//
// Handing over takes no lock and allocates nothing: the reference moves into one of a fixed
// number of slots. A reference that other holders still share is dropped in place (it frees
// nothing). When every slot is taken the reference is dropped in place as well, and counted.
// The release thread is started by the first node that calls ReleaseOffPullThreadStart (node
// constructors do, on the control thread), never by a pulling thread.

#include <cstdint>
#include <memory>
#include <utility>

#include "media-graph-interfaces.h"

namespace media::impl {

// Starts the release thread once per process; call it from the control thread (a node's
// constructor), so the pulling thread never starts a thread.
void ReleaseOffPullThreadStart();

// Takes the reference (left empty); see above.
void ReleaseOffPullThread(std::shared_ptr<IMediaSource>&& source) noexcept;

// A pull's own reference to its source, handed over as above when the pull ends.
class PulledSource {
public:
    explicit PulledSource(std::shared_ptr<IMediaSource> source) noexcept : _source(std::move(source)) {}
    ~PulledSource() { ReleaseOffPullThread(std::move(_source)); }
    PulledSource(const PulledSource&) = delete;
    PulledSource& operator=(const PulledSource&) = delete;

    explicit operator bool() const noexcept { return bool(_source); }
    IMediaSource* operator->() const noexcept { return _source.get(); }

private:
    std::shared_ptr<IMediaSource> _source;
};

// References dropped in place because every slot was taken (or the release thread was never
// started), since the process began.
uint64_t ReleasedOnPullThreadCount() noexcept;

// Blocks until every reference handed over before this call has been dropped (for tests and
// for an orderly shutdown); bounded by the limit; false on time-out.
bool WaitForPullThreadReleases(int64_t limitMs);

}  // namespace media::impl
