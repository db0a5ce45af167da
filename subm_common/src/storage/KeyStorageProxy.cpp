#include "storage/KeyStorageProxy.h"

#include <mutex>
#include <type_traits>
#include <utility>

#include "CoreBaseBrain.h"

namespace Storage {

namespace {

// What a marshalled call shares with the brain thread. The caller may give up waiting (the
// brain's reply time-out); it then marks the call abandoned, and a late run does nothing, so
// it never touches the caller's arguments, function or result after the caller has left.
template <class R>
struct ProxyCallState {
    std::mutex mutex;
    bool abandoned = false;
    bool done = false;
    R result{};
};

struct ProxyNoResult {};

class KeyStorageProxy final : public IKeyStorage {
public:
    KeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain)
        : _brain(brain), _storage(std::move(storage)) {}

    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo>) override {
        return ContextAutoRemover(*this, false);
    }
    std::shared_ptr<OperationInfo> GetContext() const override { return {}; }
    bool SetContext(std::shared_ptr<OperationInfo>) override { return false; }
    void RemoveContext() override {}

    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override {
        return _Marshal([&key](IKeyStorage& s) { return s.GetAnyTypeValue(key); });
    }
    bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                  const std::wstring& typeId) const override {
        return _Marshal([&out, &typeId](IKeyStorage& s) { return s.GetAnyTypeValuesByTypeId(out, typeId); });
    }
    bool GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const override {
        return _Marshal([&out, &typeId](IKeyStorage& s) { return s.GetValuesByTypeId(out, typeId); });
    }
    void SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                         std::shared_ptr<OperationInfo> op) override {
        _Marshal([&](IKeyStorage& s) { s.SetAnyTypeValue(key, std::move(value), std::move(op)); });
    }
    void SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) override {
        _Marshal([&](IKeyStorage& s) { s.SetValues(std::move(items), std::move(op)); });
    }
    void SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) override {
        _Marshal([&](IKeyStorage& s) { s.SetAnyTypeValueWithoutNotification(key, std::move(value)); });
    }
    unsigned long SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) override {
        return _Marshal([&](IKeyStorage& s) { return s.SubscribeValueChangedByKey(key, std::move(callback)); });
    }
    unsigned long SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) override {
        return _Marshal([&](IKeyStorage& s) { return s.SubscribeValueChangedByType(typeId, std::move(callback)); });
    }
    unsigned long SubscribeAnyValueChanged(ValueChangedCallback callback) override {
        return _Marshal([&](IKeyStorage& s) { return s.SubscribeAnyValueChanged(std::move(callback)); });
    }
    bool UnsubscribeValueChanged(unsigned long subscriptionId) override {
        return _Marshal([subscriptionId](IKeyStorage& s) { return s.UnsubscribeValueChanged(subscriptionId); });
    }
    unsigned long GetSize() const override {
        return _Marshal([](IKeyStorage& s) { return s.GetSize(); });
    }
    bool IsEmpty() const override {
        return _Marshal([](IKeyStorage& s) { return s.IsEmpty(); });
    }
    void DeleteEverything() override {
        _Marshal([](IKeyStorage& s) { s.DeleteEverything(); });
    }
    void DeleteAllValues() override {
        _Marshal([](IKeyStorage& s) { s.DeleteAllValues(); });
    }
    void ForEach(ForEachFunc fn) const override {
        _Marshal([&fn](IKeyStorage& s) { s.ForEach(std::move(fn)); });
    }
    void ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const override {
        _Marshal([&typeId, &fn](IKeyStorage& s) { s.ForEachWithType(typeId, std::move(fn)); });
    }

private:
    // Runs call(storage) through the brain's DoVoidFuncSync and returns its result, or the
    // default result when the wait ended without it.
    template <class Call, class R = std::invoke_result_t<Call&, IKeyStorage&>>
    R _Marshal(Call&& call) const {
        using Stored = std::conditional_t<std::is_void_v<R>, ProxyNoResult, R>;
        auto state = std::make_shared<ProxyCallState<Stored>>();
        std::shared_ptr<IKeyStorage> storage = _storage;  // alive until the call returns
        _brain.DoVoidFuncSync([state, storage, &call]() {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->abandoned)
                return;
            if constexpr (std::is_void_v<R>)
                call(*storage);
            else
                state->result = call(*storage);
            state->done = true;
        });
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->done) {
            state->abandoned = true;
            if constexpr (!std::is_void_v<R>)
                return R{};
            else
                return;
        }
        if constexpr (!std::is_void_v<R>)
            return std::move(state->result);
    }

    Core::BaseBrain& _brain;
    std::shared_ptr<IKeyStorage> _storage;
};

}  // namespace

std::shared_ptr<IKeyStorage> CreateKeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain) {
    return std::make_shared<KeyStorageProxy>(std::move(storage), brain);
}

}  // namespace Storage
