// The brain's list of active error conditions.

#include <memory>

#include "CoreBaseBrain.h"
#include "CoreEvents.h"

namespace Core {

bool BaseBrain::SetError(uint32_t code, const std::wstring& text) {
    {
        // The braces end the lock before the event is posted, so an overridden FireAsyncEvent may
        // call GetErrorList without blocking on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(_errorListMutex);
        // emplace keeps the first text: with 1001 listed, a second SetError(1001, other text)
        // changes nothing and returns false.
        if (!_errorList.emplace(code, text).second)
            return false;
    }
    FireAsyncEvent(std::make_shared<Sync::ErrorDetectedEvent>(code, text));
    return true;
}

bool BaseBrain::RemoveError(uint32_t code) {
    {
        std::lock_guard<std::mutex> lock(_errorListMutex);
        if (_errorList.erase(code) == 0)
            return false;
    }
    FireAsyncEvent(std::make_shared<Sync::ErrorFixedEvent>(code));
    return true;
}

void BaseBrain::NotifyAboutError(uint32_t code, const std::wstring& text) {
    FireAsyncEvent(std::make_shared<Sync::ErrorNotifyEvent>(code, text));
}

std::map<uint32_t, std::wstring> BaseBrain::GetErrorList() const {
    std::lock_guard<std::mutex> lock(_errorListMutex);
    // The copy is complete before the lock is released.
    return _errorList;
}

}  // namespace Core
