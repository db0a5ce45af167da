/*
 * Keeps a fixed table of named live-object counters and logs those that are not zero when the
 * wall-clock minute changes. RegisterCounter fills a table entry and hands back a 1-based index,
 * which the counted objects pass to IncrementCounter and DecrementCounter. These two take no lock
 * to count: entries are appended under _mutex, are not moved or removed, and become visible
 * through _count. The constructor starts the reporting thread, which holds _mutex except while it
 * waits or looks up the log; the destructor stops and joins it.
 */
#include "debuglog/UsageCounters.h"

#include <chrono>
#include <ctime>

#include "debuglog/IDebugLog.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace cmn {

namespace {

uint64_t WallClockMinute() {
    return static_cast<uint64_t>(std::time(nullptr)) / 60;
}

constexpr int32_t kStreamOff = 1;

void Write(const std::shared_ptr<IDebugLog>& log, const std::string& text) {
    if (log)
        log->LogRecord(std::string_view(text));
}

}  // namespace

std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager() {
    return std::make_shared<UsageCounterManager>();
}

UsageCounterManager::UsageCounterManager() : UsageCounterManager(nullptr, &WallClockMinute) {}

UsageCounterManager::UsageCounterManager(std::shared_ptr<IDebugLog> log,
                                         std::function<uint64_t()> minuteClock)
    : _counters(new CounterDescriptor[kCapacity]),
      _log(std::move(log)),
      _minuteClock(minuteClock ? std::move(minuteClock) : std::function<uint64_t()>(&WallClockMinute)) {
    // The minute of construction: the first report comes when it has passed.
    const uint64_t startMinute = _minuteClock();
    // Started last, when the members the thread reads have been initialised. The minute is taken
    // before, so a thread that starts late still counts from construction.
    _thread = std::thread([this, startMinute] { _ThreadBody(startMinute); });
}

UsageCounterManager::~UsageCounterManager() {
    {
        // Setting the flags under _mutex keeps the change from slipping in between the thread's
        // test of _running and its wait, where the notification would be lost.
        std::lock_guard<std::mutex> lock(_mutex);
        _running = false;
        _stopRequested = true;
    }
    _condition.notify_all();
    if (_thread.joinable())
        _thread.join();
}

std::shared_ptr<IDebugLog> UsageCounterManager::_Log() {
    if (_log)
        return _log;
    Environment env;
    return env->DebugLog();
}

void UsageCounterManager::RegisterCounter(const char* name, std::atomic<int64_t>* counter,
                                          std::atomic<uint64_t>& index) {
    const std::string counterName = name != nullptr ? name : "";
    const std::shared_ptr<IDebugLog> log = _Log();
    if (log && (log->GetLogStreamState(L"UsageCounters-Stat") == kStreamOff ||
                log->GetLogStreamState(L"counter." + text::UTF8_UTF16(counterName)) == kStreamOff)) {
        index.store(kUsageCounterOff);
        return;
    }
    // Collected here and written after _mutex is released, so that logging does not hold up other
    // registrations.
    std::vector<std::string> records;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const size_t count = _count.load();
        const uint64_t current = index.load();
        bool assign = current == kUsageCounterUnregistered;
        if (!assign) {
            // UsageCounter tests its index without a lock, so two threads may both register a
            // class; the second lands here and takes no new entry. Index 0 is reserved for
            // unregistered, hence the - 1.
            if (current - 1 < count && _counters[current - 1].Name == counterName) {
                records.push_back(string_format("<> RegisterCounter: Usage counter exists \"%s\" [%zu] = %ld",
                                                counterName.c_str(), static_cast<size_t>(current),
                                                static_cast<long>(_counters[current - 1].Counter->load())));
            } else {
                records.push_back(string_format(
                    "<> RegisterCounter: Invalid usage counter index or name mismatch \"%s\" [%zu]; reassign",
                    counterName.c_str(), static_cast<size_t>(current)));
                assign = true;
            }
        }
        if (assign) {
            size_t position = count;
            for (size_t p = 0; p < count; ++p) {
                if (_counters[p].Name == counterName) {
                    position = p;
                    break;
                }
            }
            if (position < count) {
                // Another counter variable under the same name: it keeps the first one's index
                // and is itself never counted.
                index.store(position + 1);
                records.push_back(string_format(
                    "<> RegisterCounter: Duplicate usage counter \"%s\" [%zu] = %ld", counterName.c_str(),
                    position + 1, static_cast<long>(_counters[position].Counter->load())));
            } else if (count == kCapacity || counter == nullptr) {
                index.store(kUsageCounterOff);
                records.push_back(string_format(
                    "<> RegisterCounter: Usage counter \"%s\" cannot be registered; counting switched off",
                    counterName.c_str()));
            } else {
                _counters[count].Name = counterName;
                _counters[count].Counter = counter;
                // The order matters. The counter is zeroed before an index lets an object count in
                // it, and _count covers the entry before the index is published; otherwise
                // IncrementCounter could reject a valid index and lose the count.
                counter->store(0);
                _count.store(count + 1);
                index.store(count + 1);
                records.push_back(string_format("<> RegisterCounter: Create usage counter \"%s\" [%zu] = %ld",
                                                counterName.c_str(), count + 1, 0L));
            }
        }
    }
    for (const std::string& record : records)
        Write(log, record);
}

void UsageCounterManager::IncrementCounter(uint64_t index) {
    if (index == kUsageCounterUnregistered || index == kUsageCounterOff)
        return;
    // The acquire load pairs with the store in RegisterCounter, so that the entry's Counter
    // pointer is visible here. The addition is relaxed because no other data depends on it.
    if (index - 1 < _count.load(std::memory_order_acquire)) {
        _counters[index - 1].Counter->fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Write(_Log(), string_format("<> IncrementCounter: Invalid usage counter index [%zu]; increment ignored",
                                static_cast<size_t>(index)));
}

void UsageCounterManager::DecrementCounter(uint64_t index) {
    if (index == kUsageCounterUnregistered || index == kUsageCounterOff)
        return;
    if (index - 1 < _count.load(std::memory_order_acquire)) {
        _counters[index - 1].Counter->fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    Write(_Log(), string_format("<> DecrementCounter: Invalid usage counter index [%zu]; decrement ignored",
                                static_cast<size_t>(index)));
}

void UsageCounterManager::_ThreadBody(uint64_t minute) {
    std::unique_lock<std::mutex> lock(_mutex);
    // The destructor may run before this thread first gets _mutex. Without this test the line
    // below would set _running again and the join would never return.
    if (_stopRequested)
        return;
    _running = true;
    std::shared_ptr<IDebugLog> log;
    bool checked = false;
    while (_running) {
        if (_condition.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::no_timeout)
            continue;  // woken: look at the running flag again
        const uint64_t now = _minuteClock();
        // Compares for change, not elapsed time: started at second 119 (minute 1), the first
        // report can come just after second 120 (minute 2).
        if (now == minute)
            continue;
        minute = now;

        std::vector<std::string> lines;
        const size_t count = _count.load();
        for (size_t i = 0; i < count; ++i) {
            const int64_t value = _counters[i].Counter->load(std::memory_order_relaxed);
            if (value != 0)
                lines.push_back(string_format("STATISTICS: <> -- counter \"%s\" = %ld",
                                              _counters[i].Name.c_str(), static_cast<long>(value)));
        }
        if (lines.empty())
            continue;
        // Looked up only when there is something to report, then kept until the thread ends.
        // _mutex is released meanwhile, so registrations can go on; `lines` already holds copies
        // of the names and values.
        if (!log) {
            lock.unlock();
            log = _Log();
            lock.lock();
            if (!log)
                continue;
        }
        if (!checked) {
            checked = true;
            // Read once, at the first report. When the stream is off the thread ends for good,
            // while counters already registered keep counting.
            if (log->GetLogStreamState(L"UsageCounters-Stat") == kStreamOff) {
                _running = false;
                break;
            }
        }
        log->LogRecord(std::string_view("<> Usage counter statistics <> "));
        for (const std::string& line : lines)
            log->LogRecord(std::string_view(line));
    }
}

}  // namespace cmn
