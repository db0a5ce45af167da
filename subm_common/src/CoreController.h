#pragma once

// Controllers do the work of a brain-based service. Each has a numeric id, is created by the
// brain's Init and owned by the brain's registry until Deinit, and is set up and cleaned up by
// the brain's start and stop events:
//
//     class ClockController : public Core::Controller<MyBrain, unsigned int> {
//     public:
//         explicit ClockController(MyBrain& brain) : Controller(brain, 7, 110002, 110003) {}
//     protected:
//         void _Setup() override { _subscriptions.push_back(_brain.GetKeyStorage()->Subscribe...); }
//     };
//     brain.AddController(std::make_unique<ClockController>(brain));   // in MyBrain::Init
//
// _Setup runs on the brain thread when the service has started; _Cleanup runs on the thread
// that stops the brain, after the queue thread has ended.

#include <cstdint>
#include <vector>

#include "SyncEvent.h"
#include "storage/IKeyStorage.h"

namespace Core {

class BaseController {
public:
    explicit BaseController(unsigned int id) : _controllerId(id) {}
    virtual ~BaseController() = default;
    BaseController(const BaseController&) = delete;
    BaseController& operator=(const BaseController&) = delete;

    unsigned int GetControllerId() const { return _controllerId; }

private:
    const unsigned int _controllerId;
};

template <class Brain, class Id>
class Controller : public BaseController {
public:
    // The handlers live in the brain's handler table until the brain's Deinit.
    Controller(Brain& brain, Id id, uint32_t startEventId, uint32_t stopEventId)
        : BaseController(static_cast<unsigned int>(id)), _brain(brain) {
        _brain.AddEventHandler(startEventId, [this](const Sync::Event&) { _Setup(); });
        _brain.AddEventHandler(stopEventId, [this](const Sync::Event&) { _Cleanup(); });
    }
    // Releases the subscription list without unsubscribing.
    ~Controller() override = default;

protected:
    virtual void _Setup() {}
    // Unsubscribes every recorded key-storage subscription, in recording order.
    virtual void _Cleanup() {
        const std::vector<unsigned long> subscriptions = std::move(_subscriptions);
        _subscriptions.clear();
        for (unsigned long id : subscriptions)
            _brain.GetKeyStorage()->UnsubscribeValueChanged(id);
    }

    Brain& _brain;
    // Key-storage subscription ids the derived controller recorded when subscribing.
    std::vector<unsigned long> _subscriptions;
};

}  // namespace Core
