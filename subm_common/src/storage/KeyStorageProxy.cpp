#include "storage/KeyStorageProxy.h"

#include <mutex>
#include <utility>

#include "CoreBaseBrain.h"
#include "storage/ForwardingKeyStorage.h"

namespace Storage {

namespace {

// What a marshalled call shares with the brain thread. The caller may give up waiting (the
// brain's reply time-out); it then marks the call abandoned, and a late run does nothing, so
// it never touches the caller's arguments, function or result after the caller has left.
struct ProxyCallState {
    std::mutex mutex;
    bool abandoned = false;
    bool done = false;
};

class KeyStorageProxy final : public ForwardingKeyStorage {
public:
    KeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain)
        : ForwardingKeyStorage(std::move(storage)), _brain(brain) {}

    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo>) override {
        return ContextAutoRemover(*this, false);
    }
    std::shared_ptr<OperationInfo> GetContext() const override { return {}; }
    bool SetContext(std::shared_ptr<OperationInfo>) override { return false; }
    void RemoveContext() override {}

protected:
    // Runs the call on the storage through the brain's DoVoidFuncSync; when the wait ended
    // without it, the call never runs and the operation answers its default result.
    void Forward(Call call) const override {
        auto state = std::make_shared<ProxyCallState>();
        std::shared_ptr<IKeyStorage> storage = Inner();  // alive until the call returns
        _brain.DoVoidFuncSync([state, storage, &call]() {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->abandoned)
                return;
            call(*storage);
            state->done = true;
        });
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->done)
            state->abandoned = true;
    }

private:
    Core::BaseBrain& _brain;
};

}  // namespace

std::shared_ptr<IKeyStorage> CreateKeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain) {
    return std::make_shared<KeyStorageProxy>(std::move(storage), brain);
}

}  // namespace Storage
