#pragma once

// The buffer preloader: a processor node that reads its source ahead into a queue bounded by a
// duration of audio and one of video, so that the consumer's pull returns at once from memory
// while file reading and decoding run on other threads. The refill runs as jobs of a background
// worker (by default the worker shared by all preloaders of the process,
// "PreloadersStaticBackgroundWorker") or on a thread of the preloader's own.
//
// A finite source (QueueMode 0) that returns an empty buffer has ended: the queue is drained and
// then every pull returns an empty buffer at once. A live source (QueueMode 1) is never slowed
// down: what does not fit above the thresholds is dropped, and an empty pull only means no data
// yet. A pull waits only while the queue is empty and the source may still deliver, and no
// longer than its thread's pull deadline (pull-deadline.h) or five seconds: then it answers
// empty, HasEnded says false, and the refill goes on.
//
// Threads: one consumer pulls; the refill runs elsewhere; ConnectMediaSource, Reset and the
// destructor may come from a control thread.

#include <cstdint>
#include <memory>
#include <mutex>

#include "media-graph-interfaces.h"

namespace os {
class BackgroundWorker;
}

namespace media {

struct BufferPreloaderThreadParams {
    bool Realtime = false;
    // Added to the highest priority of the real-time class.
    int32_t PriorityOffset = -10;
};

struct BufferPreloaderInfo {
    // Seconds of audio the refill keeps queued; give a value above 0.
    double AudioQueueThresholdSec = 0.0;
    // Seconds of video the refill keeps queued; 0 when the source carries no video.
    double VideoQueueThresholdSec = 0.0;
    // 0 finite (a file), 1 live.
    int32_t QueueMode = 0;
    // Runs the refill jobs; null selects the shared worker. Not owned; ignored with OwnThread.
    os::BackgroundWorker* Worker = nullptr;
    // Held by every refill job for its whole run, so preloaders sharing it never refill at once.
    std::mutex* RefillMutex = nullptr;
    // Refill on a thread of the preloader's own.
    bool OwnThread = false;
    BufferPreloaderThreadParams ThreadParams;
};

class IBufferPreloader : public IMediaProcessor {
public:
    // Stops the shared worker's threads if they run; refill requests of worker-mode preloaders
    // are ignored from then on and their pulls no longer wait.
    static void StopBufferPreloaderCommonThreads();
};

std::shared_ptr<IBufferPreloader> CreateBufferPreloader(const BufferPreloaderInfo& info);

// The shared worker with its threads started; null when the media library is not initialised.
std::shared_ptr<os::BackgroundWorker> GetPreloadersBackgroundWorkerPtr();

}  // namespace media
