#include "workflow/BackgroundWorker.h"

#include <cstdlib>
#include <exception>
#include <locale>
#include <sstream>

#include "debuglog/IDebugLog.h"
#include "debuglog/StackTraceLogger.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace os {

namespace {

// Workflows that went idle and whose map nodes are kept for reuse; callers that come back
// within this many keys never allocate in AddJob.
constexpr size_t kSpareWorkflowNodes = 64;
// Ready keys held without reallocating.
constexpr size_t kReadyCapacity = 64;
// Jobs a worker thread's batch vector holds before it grows; the vectors circulate between the
// threads and the workflows, so a workflow receives one with room.
constexpr size_t kBatchCapacity = 8;

}  // namespace

BackgroundWorker::BackgroundWorker(std::wstring name, WallClockSeconds clock)
    : _name(std::move(name)),
      _batchDuration(L"STATISTICS: BgWorker: " + _name + L" (mks)"),
      _minute(1, clock) {
    // Batches are measured in clock ticks and reported in microseconds.
    _batchDuration.Init(1, 1000000.0 / static_cast<double>(hrt::GetClockFreq()));
    _ready.reserve(kReadyCapacity);
    _spareNodes.reserve(kSpareWorkflowNodes);
}

BackgroundWorker::~BackgroundWorker() {
    StopThreads();
}

bool BackgroundWorker::_MarkStarted() {
    if (_started.load())
        return false;
    // The flags change under the queue lock: AddJob and Wait read them under it.
    std::lock_guard<std::mutex> queueLock(_queueMutex);
    _started.store(true);
    _stopping.store(false);
    // Work left queued by an earlier stop is picked up again.
    if (!_ready.empty())
        _pending.store(true);
    return true;
}

void BackgroundWorker::StartThreads(uint64_t count) {
    std::lock_guard<std::mutex> lock(_startMutex);
    if (!_MarkStarted())
        return;
    for (uint64_t i = 0; i < count; ++i)
        _threads.emplace_back(&BackgroundWorker::ThreadBody, this, i);
}

void BackgroundWorker::StartRealtimeThreads(uint64_t count, DispatchClass dispatchClass,
                                            int32_t priorityOffset) {
    std::lock_guard<std::mutex> lock(_startMutex);
    if (!_MarkStarted())
        return;
    for (uint64_t i = 0; i < count; ++i)
        _threads.emplace_back(&BackgroundWorker::RealtimeThreadBody, this, i, dispatchClass, priorityOffset);
}

void BackgroundWorker::RealtimeThreadBody(uint64_t index, DispatchClass dispatchClass,
                                          int32_t priorityOffset) {
    const int64_t result = MyThread::MakeCurrentThreadRealtime(dispatchClass, priorityOffset);
    if (result != 0) {
        // Reported as it goes out of scope; the thread works on at ordinary priority.
        ErrInfo ei(ERR_LOCATION);
        ei.ApiError(static_cast<uint32_t>(result), "Can not set realtime priority");
    }
    ThreadBody(index);
}

bool BackgroundWorker::_AddLocked(uint64_t key, Job&& job, bool& wake) {
    wake = false;
    if (!_started.load() || _stopping.load())
        return false;
    auto it = _workflows.find(key);
    bool created = false;
    if (it == _workflows.end()) {
        created = true;
        if (!_spareNodes.empty()) {
            auto node = std::move(_spareNodes.back());
            _spareNodes.pop_back();
            node.key() = key;
            it = _workflows.insert(std::move(node)).position;
        } else {
            it = _workflows.try_emplace(key).first;
        }
    }
    Workflow& workflow = it->second;
    if (created || workflow.Jobs.empty())
        _ready.push_back(key);
    workflow.Jobs.push_back(std::move(job));
    if (!workflow.Busy) {
        _pending.store(true);
        wake = true;
    }
    return true;
}

bool BackgroundWorker::AddJob(uint64_t key, Job&& job) {
    std::lock_guard<std::mutex> lock(_queueMutex);
    bool wake = false;
    const bool added = _AddLocked(key, std::move(job), wake);
    if (wake)
        _idle.notify_one();
    return added;
}

BackgroundWorker::AddResult BackgroundWorker::TryAddJob(uint64_t key, Job&& job) {
    std::unique_lock<std::mutex> lock(_queueMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return AddResult::Busy;
    bool wake = false;
    if (!_AddLocked(key, std::move(job), wake))
        return AddResult::Refused;
    lock.unlock();
    // Outside the lock, so that the woken thread does not find it held by a caller that may
    // run at a higher priority. A thread that went to wait meanwhile has seen the pending flag.
    if (wake)
        _idle.notify_one();
    return AddResult::Added;
}

void BackgroundWorker::_Release(Workflow& workflow) {
    if (workflow.Waiters) {
        workflow.Waiters->Done = true;
        workflow.Waiters->Cv.notify_all();
    }
}

void BackgroundWorker::_RemoveWorkflow(std::map<uint64_t, Workflow>::iterator it) {
    if (_spareNodes.size() >= kSpareWorkflowNodes) {
        _workflows.erase(it);
        return;
    }
    auto node = _workflows.extract(it);
    Workflow& workflow = node.mapped();
    workflow.Busy = false;
    workflow.Jobs.clear();  // already empty on every path; the capacity stays
    workflow.Waiters.reset();
    _spareNodes.push_back(std::move(node));
}

void BackgroundWorker::ClearPending(uint64_t key) {
    std::vector<Job> dropped;  // destroyed after the lock: a job's captures may call back in
    std::lock_guard<std::mutex> lock(_queueMutex);
    auto it = _workflows.find(key);
    if (it == _workflows.end())
        return;
    Workflow& workflow = it->second;
    dropped.swap(workflow.Jobs);
    std::erase(_ready, key);
    if (!workflow.Busy) {
        _Release(workflow);
        _RemoveWorkflow(it);
    }
}

void BackgroundWorker::Wait(uint64_t key, bool) {
    // The flag is read under the queue lock: a stop then either comes after this waiter is
    // registered (and releases it once its threads have ended, so a batch already taken has
    // run) or before (and the waiter returns at once). A stop in progress is waited for: a job
    // it lets finish may still use what the waiter is about to free.
    std::unique_lock<std::mutex> lock(_queueMutex);
    if (!_started.load())
        return;
    auto it = _workflows.find(key);
    if (it == _workflows.end())
        return;
    Workflow& workflow = it->second;
    if (workflow.Busy || !workflow.Jobs.empty()) {
        if (!workflow.Waiters)
            workflow.Waiters = std::make_shared<WaitHandle>();
        else
            workflow.Waiters->Done = false;
        const std::shared_ptr<WaitHandle> handle = workflow.Waiters;
        handle->Cv.wait(lock, [&handle] { return handle->Done; });
        return;
    }
    // An idle workflow without jobs should have been removed by the thread that ran its last
    // batch; remove it now so that later calls proceed normally.
    const int line = __LINE__;
    Environment env;
    if (std::shared_ptr<IDebugLog> log = env->DebugLog()) {
        log->LogRecord(
            std::wstring(L"ASSERT(!L\"Workflow should have been deleted in the worker thread\") Method=Wait "
                         L"File='") +
                text::UTF8_UTF16(__FILE__) + L"' Line=" + std::to_wstring(line),
            0);
    }
    _RemoveWorkflow(it);
}

void BackgroundWorker::AddError(std::wstring_view text) {
    std::lock_guard<std::mutex> lock(_errorMutex);
    auto it = _errorCounts.find(text);
    if (it == _errorCounts.end())
        _errorCounts.emplace(std::wstring(text), 1);
    else
        ++it->second;
}

void BackgroundWorker::StopThreads() {
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _stopping.store(true);
    }
    _idle.notify_all();

    std::lock_guard<std::mutex> lock(_startMutex);
    for (std::thread& thread : _threads)
        thread.join();
    _threads.clear();

    // No thread will run what is still queued until a new start, so nobody may be left
    // waiting for it; waiters that come later see the pool stopped.
    std::lock_guard<std::mutex> queueLock(_queueMutex);
    _started.store(false);
    for (auto& entry : _workflows) {
        _Release(entry.second);
        entry.second.Waiters.reset();
    }
}

void BackgroundWorker::_RunBatch(std::vector<Job>& batch, uint64_t index,
                                 const std::shared_ptr<IDebugLog>& log) {
    for (Job& job : batch) {
        std::wstring failure;
        try {
            job();
            continue;
        } catch (const std::exception& e) {
            failure = L"Job exception: " + text::UTF8_UTF16(e.what());
        } catch (...) {
            failure = L"Job exception: unknown";
        }
        AddError(failure);
        if (log) {
            log->LogRecord(
                wstring_format(L"BgWorker: %ls: Thread %02u: ", _name.c_str(), static_cast<unsigned>(index)) +
                failure);
        }
    }
}

void BackgroundWorker::_WriteStatistics(const std::shared_ptr<IDebugLog>& log) {
    std::wostringstream os;
    os.imbue(std::locale::classic());
    os << _batchDuration;
    {
        std::lock_guard<std::mutex> lock(_errorMutex);
        const std::wstring& newLine = log ? log->NewLine : std::wstring(L"\r\n");
        for (const auto& [text, count] : _errorCounts)
            os << newLine << L"Error: " << text << L"=" << count;
        _errorCounts.clear();
    }
    if (log)
        log->LogRecord(std::move(os).str());
}

void BackgroundWorker::ThreadBody(uint64_t index) {
    // A stack overflow in a job must still reach the fatal-signal handler.
    PrepareFatalSignalStack();
    std::shared_ptr<IDebugLog> log;
    {
        Environment env;
        log = env->DebugLog();
    }
    const unsigned number = static_cast<unsigned>(index);
    if (log)
        log->LogRecord(wstring_format(L"BgWorker: %ls: Thread %02u: Started", _name.c_str(), number), 1);

    // Swapped with the jobs of each workflow taken, so the workflow keeps a vector with room
    // for the jobs added while its batch runs.
    std::vector<Job> batch;
    batch.reserve(kBatchCapacity);
    std::unique_lock<std::mutex> lock(_queueMutex, std::defer_lock);
    while (!_stopping.load()) {
        lock.lock();
        _idle.wait(lock, [this] { return _pending.load() || _stopping.load(); });
        if (_stopping.load()) {
            lock.unlock();
            break;
        }
        // Drain ready work without waiting (even once stopping was requested) until the scan
        // finds nothing.
        for (;;) {
            auto found = _workflows.end();
            for (auto entry = _ready.begin(); entry != _ready.end();) {
                auto candidate = _workflows.find(*entry);
                if (candidate == _workflows.end()) {
                    entry = _ready.erase(entry);  // its workflow is gone
                    continue;
                }
                if (!candidate->second.Busy && !candidate->second.Jobs.empty()) {
                    found = candidate;
                    _ready.erase(entry);
                    break;
                }
                ++entry;
            }
            if (found == _workflows.end()) {
                _pending.store(false);
                lock.unlock();
                break;
            }

            Workflow& workflow = found->second;
            workflow.Busy = true;
            batch.swap(workflow.Jobs);
            lock.unlock();

            const int64_t begin = static_cast<int64_t>(hrt::GetClock());
            _RunBatch(batch, index, log);
            const int64_t end = static_cast<int64_t>(hrt::GetClock());

            lock.lock();
            _batchDuration.AddStep(begin, end);
            if (_minute.CheckMinue())
                _WriteStatistics(log);
            // A busy workflow is never removed by anybody else, so `found` is still valid.
            if (!workflow.Jobs.empty()) {
                workflow.Busy = false;  // AddJob has put it on the ready list again
            } else {
                _Release(workflow);
                _RemoveWorkflow(found);
            }
            lock.unlock();
            batch.clear();
            batch.reserve(kBatchCapacity);  // what a workflow gets from the next swap has room
            lock.lock();
        }
    }

    if (log)
        log->LogRecord(wstring_format(L"BgWorker: %ls: Thread %02u: Ended", _name.c_str(), number), 1);
}

void* aligned_malloc(uint64_t size, uint64_t alignment) {
    // posix_memalign would refuse other alignments too; checked here so that no allocator
    // (sanitizers included) ever sees one.
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0)
        return nullptr;
    void* block = nullptr;
    if (::posix_memalign(&block, static_cast<size_t>(alignment), static_cast<size_t>(size)) != 0)
        return nullptr;
    return block;
}

void aligned_free(void* block) {
    std::free(block);
}

}  // namespace os
