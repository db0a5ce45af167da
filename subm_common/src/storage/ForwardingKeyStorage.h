#pragma once

// The base of the key-storage decorators (the proxy, the self-check, the published reads): every
// operation goes to the inner storage through Forward, so a decorator overrides only the
// operations it changes, and Forward when it wraps all of them alike (a thread check, a hop to
// the storage's thread). A result stays its type's default when Forward does not run the call.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/IKeyStorage.h"

namespace Storage {

class ForwardingKeyStorage : public IKeyStorage {
public:
    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> op) override {
        std::optional<ContextAutoRemover> remover;
        _Run([&](IKeyStorage& s) { remover.emplace(s.SetScopedContext(std::move(op))); });
        return remover ? std::move(*remover) : ContextAutoRemover(*this, false);
    }
    std::shared_ptr<OperationInfo> GetContext() const override {
        return _Run([](IKeyStorage& s) { return s.GetContext(); });
    }
    bool SetContext(std::shared_ptr<OperationInfo> op) override {
        return _Run([&op](IKeyStorage& s) { return s.SetContext(std::move(op)); });
    }
    void RemoveContext() override {
        _Run([](IKeyStorage& s) { s.RemoveContext(); });
    }

    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override {
        return _Run([&key](IKeyStorage& s) { return s.GetAnyTypeValue(key); });
    }
    bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                  const std::wstring& typeId) const override {
        return _Run([&out, &typeId](IKeyStorage& s) { return s.GetAnyTypeValuesByTypeId(out, typeId); });
    }
    bool GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const override {
        return _Run([&out, &typeId](IKeyStorage& s) { return s.GetValuesByTypeId(out, typeId); });
    }
    void SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                         std::shared_ptr<OperationInfo> op) override {
        _Run([&](IKeyStorage& s) { s.SetAnyTypeValue(key, std::move(value), std::move(op)); });
    }
    void SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) override {
        _Run([&](IKeyStorage& s) { s.SetValues(std::move(items), std::move(op)); });
    }
    void SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) override {
        _Run([&](IKeyStorage& s) { s.SetAnyTypeValueWithoutNotification(key, std::move(value)); });
    }
    unsigned long SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) override {
        return _Run([&](IKeyStorage& s) { return s.SubscribeValueChangedByKey(key, std::move(callback)); });
    }
    unsigned long SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) override {
        return _Run([&](IKeyStorage& s) { return s.SubscribeValueChangedByType(typeId, std::move(callback)); });
    }
    unsigned long SubscribeAnyValueChanged(ValueChangedCallback callback) override {
        return _Run([&](IKeyStorage& s) { return s.SubscribeAnyValueChanged(std::move(callback)); });
    }
    bool UnsubscribeValueChanged(unsigned long subscriptionId) override {
        return _Run([subscriptionId](IKeyStorage& s) { return s.UnsubscribeValueChanged(subscriptionId); });
    }
    unsigned long GetSize() const override {
        return _Run([](IKeyStorage& s) { return s.GetSize(); });
    }
    bool IsEmpty() const override {
        return _Run([](IKeyStorage& s) { return s.IsEmpty(); });
    }
    void DeleteEverything() override {
        _Run([](IKeyStorage& s) { s.DeleteEverything(); });
    }
    void DeleteAllValues() override {
        _Run([](IKeyStorage& s) { s.DeleteAllValues(); });
    }
    void ForEach(ForEachFunc fn) const override {
        _Run([&fn](IKeyStorage& s) { s.ForEach(std::move(fn)); });
    }
    void ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const override {
        _Run([&typeId, &fn](IKeyStorage& s) { s.ForEachWithType(typeId, std::move(fn)); });
    }

protected:
    // One operation on the inner storage: a reference to the caller's lambda, valid while the
    // operation runs; it never allocates.
    class Call {
    public:
        template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cv_t<F>, Call>>>
        explicit Call(F& f) noexcept
            : _fn(&f), _invoke([](void* fn, IKeyStorage& storage) { (*static_cast<F*>(fn))(storage); }) {}
        void operator()(IKeyStorage& storage) const { _invoke(_fn, storage); }

    private:
        void* _fn;
        void (*_invoke)(void*, IKeyStorage&);
    };

    explicit ForwardingKeyStorage(std::shared_ptr<IKeyStorage> inner) : _inner(std::move(inner)) {}

    // Runs the operation on the inner storage, here and now.
    virtual void Forward(Call call) const { call(*_inner); }
    const std::shared_ptr<IKeyStorage>& Inner() const noexcept { return _inner; }

private:
    // f(inner) through Forward; its result, or the result type's default when Forward did not
    // run it.
    template <class F, class R = std::invoke_result_t<F&, IKeyStorage&>>
    R _Run(F&& f) const {
        if constexpr (std::is_void_v<R>) {
            auto call = [&f](IKeyStorage& storage) { f(storage); };
            Forward(Call(call));
        } else {
            R result{};
            auto call = [&f, &result](IKeyStorage& storage) { result = f(storage); };
            Forward(Call(call));
            return result;
        }
    }

    std::shared_ptr<IKeyStorage> _inner;
};

}  // namespace Storage
