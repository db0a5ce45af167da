/*
 * Keeps a set of accepted ids for the lookup and a queue of ids with their acceptance times,
 * oldest first, for expiry. A copy that finds its id in the set removes it there and is reported
 * as a duplicate; otherwise the id enters both containers. The same call then trims the queue from
 * its front, by count and by age. One mutex guards both containers, so the public methods may be
 * called from several threads.
 */
#include "json/JsonMessageFilter.h"

#include <deque>
#include <mutex>
#include <unordered_set>

#include "time/hrt.h"

namespace Network {

namespace jsonfilter_detail {

class JsonMessageFilter : public IJsonMessageFilter {
public:
    JsonMessageFilter(uint32_t windowMs, uint32_t maxCount)
        : _window(hrt::GetClockTicksByMillisecs(windowMs)), _maxCount(maxCount) {}
    ~JsonMessageFilter() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _ids.clear();
        _history.clear();
    }

    bool CheckMessageId(uint32_t id) override {
        std::lock_guard<std::mutex> lock(_mutex);
        // erase does the lookup and the removal in one step: a non-zero result means the id was
        // waiting for its second copy.
        if (_ids.erase(id) != 0) {
            _DoIdleCycle();
            return true;
        }
        _ids.insert(id);
        _history.push_back(Entry{hrt::GetClock(), id});
        _DoIdleCycle();
        return false;
    }

    void ClearAll() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _ids.clear();
        _history.clear();
    }

    void IdleCycle() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _DoIdleCycle();
    }

private:
    struct Entry {
        uint64_t Time;
        uint32_t Id;
    };

    // With _mutex held.
    void _DoIdleCycle() {
        // With a limit of 2, accepting ids 5, 6 and 7 makes the queue three long, so 5 leaves both
        // containers and a later 5 is new again. A limit of 0 forgets each id at once.
        while (_history.size() > _maxCount) {
            _ids.erase(_history.front().Id);
            _history.pop_front();
        }
        const uint64_t now = hrt::GetClock();
        // Early in the clock's life "now - window" would wrap: nothing is that old yet.
        if (now < _window)
            return;
        const uint64_t limit = now - _window;
        // Entries are stamped and pushed under the mutex, so the loop may stop at the first
        // younger one. With a window of 100 ticks and now at 250 the limit is 150: an entry of 150
        // goes, one of 151 stays.
        while (!_history.empty() && _history.front().Time <= limit) {
            _ids.erase(_history.front().Id);
            _history.pop_front();
        }
    }

    const uint64_t _window;
    const uint32_t _maxCount;
    std::mutex _mutex;
    std::unordered_set<uint32_t> _ids;
    std::deque<Entry> _history;
};

}  // namespace jsonfilter_detail

std::shared_ptr<IJsonMessageFilter> CreateJsonMessageFilter(uint32_t windowMs, uint32_t maxCount) {
    return std::make_shared<jsonfilter_detail::JsonMessageFilter>(windowMs, maxCount);
}

}  // namespace Network
