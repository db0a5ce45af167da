#pragma once

// A named pool of threads that runs jobs grouped into workflows. A workflow is identified by a
// 64-bit key chosen by the caller (the address of the object that owns the work, say). Jobs of
// one workflow run one at a time in the order in which they were added; jobs of different
// workflows run in parallel on different threads of the pool.
//
//     os::BackgroundWorker pool(L"Preloaders");
//     pool.StartThreads(2);
//     pool.AddJob(key, [this] { Preload(); });
//     ...
//     pool.ClearPending(key);   // drop what has not started
//     pool.Wait(key, true);     // until the running job (and any added meanwhile) has ended
//
// Jobs waiting in a workflow are taken by one thread as a batch; the pool measures each batch
// and writes a statistics record to the debug log at most once a minute. An exception that
// escapes a job is caught on the pool thread, counted in that record and logged; the pool and
// the rest of the batch go on.
//
// This source also holds os::aligned_malloc and os::aligned_free.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/MyThread.h"
#include "stats/MinuteDetector.h"
#include "stats/Statistics.h"

class IDebugLog;

namespace os {

class BackgroundWorker {
public:
    using Job = std::function<void()>;

    // Shared by every caller waiting on one workflow; lives until the last of them has left.
    struct WaitHandle {
        std::condition_variable Cv;
        bool Done = false;
    };

    struct Workflow {
        bool Busy = false;  // a thread is running a batch of this workflow
        std::vector<Job> Jobs;
        std::shared_ptr<WaitHandle> Waiters;  // empty until somebody waits
    };

    // No thread runs yet. The clock decides the minutes of the statistics record.
    explicit BackgroundWorker(std::wstring name, WallClockSeconds clock = &SystemWallClockSeconds);
    ~BackgroundWorker();

    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // Start `count` threads unless the pool is started already.
    void StartThreads(uint64_t count);
    // The same with real-time threads; a thread that cannot be raised logs the error and runs
    // with ordinary scheduling.
    void StartRealtimeThreads(uint64_t count, DispatchClass dispatchClass, int32_t priorityOffset);
    bool Started() const { return _started.load(); }

    // What became of a job offered to TryAddJob.
    enum class AddResult { Added, Refused, Busy };

    // Queues the job at the end of its workflow. Before a start, or from StopThreads until the
    // next start, the job is refused and stays with the caller; the answer is whether it was
    // queued.
    bool AddJob(uint64_t key, Job&& job);
    // The same without ever waiting, for real-time callers: when another thread holds the queue
    // lock at that moment the job is not queued (Busy) and stays with the caller, who offers it
    // again later.
    AddResult TryAddJob(uint64_t key, Job&& job);
    // Drops the queued jobs of the workflow; a running batch continues to its end.
    void ClearPending(uint64_t key);
    // Waits until the workflow has neither a running batch nor queued jobs. Returns at once
    // when the pool is not started or is stopping. The flag has no effect. A job must not wait
    // for its own workflow: that workflow stays busy until the job has returned.
    void Wait(uint64_t key, bool);

    // Counts an error text for the next statistics record.
    void AddError(std::wstring_view text);

    // Wakes and joins the threads; each first finishes the work it has started taking. Jobs
    // still queued stay until ClearPending, the destructor or a later start, and callers left
    // waiting for them are released.
    void StopThreads();

private:
    // Under the queue mutex: queues the job; false when the pool refuses it. `wake` is set when
    // a thread has to be woken (after the lock is released, or under it).
    bool _AddLocked(uint64_t key, Job&& job, bool& wake);
    // Under the start mutex: marks the pool started, or false when it was already.
    bool _MarkStarted();
    void RealtimeThreadBody(uint64_t index, DispatchClass dispatchClass, int32_t priorityOffset);
    void ThreadBody(uint64_t index);
    // Runs one batch, keeping the pool alive whatever a job throws.
    void _RunBatch(std::vector<Job>& batch, uint64_t index, const std::shared_ptr<IDebugLog>& log);
    // Under the queue mutex.
    void _WriteStatistics(const std::shared_ptr<IDebugLog>& log);
    static void _Release(Workflow& workflow);
    // Under the queue mutex: removes the workflow, keeping its map node (and the capacity of its
    // job vector) for a later AddJob while the spare pool has room.
    void _RemoveWorkflow(std::map<uint64_t, Workflow>::iterator it);

    const std::wstring _name;
    DurStatistic _batchDuration;
    MinuteDetector _minute;
    std::map<std::wstring, uint32_t, std::less<>> _errorCounts;
    std::mutex _errorMutex;
    std::vector<std::thread> _threads;
    std::mutex _startMutex;
    std::atomic<bool> _pending{false};
    std::atomic<bool> _started{false};
    std::atomic<bool> _stopping{false};
    std::map<uint64_t, Workflow> _workflows;
    std::mutex _queueMutex;
    std::condition_variable _idle;
    // Keys of workflows that received a job while they had none queued, in that order. A vector
    // that keeps its capacity, so that AddJob on an audio thread does not allocate.
    std::vector<uint64_t> _ready;
    // Nodes of removed workflows, reused by AddJob so that a workflow coming back after going
    // idle needs no allocation. Bounded; the pool is reserved up front.
    std::vector<std::map<uint64_t, Workflow>::node_type> _spareNodes;
};

// An aligned block; null for size 0 or when the allocation fails. Free with aligned_free.
void* aligned_malloc(uint64_t size, uint64_t alignment);
void aligned_free(void* block);

}  // namespace os
