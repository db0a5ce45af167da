#pragma once

// The key storage: the typed key/value table that holds every setting and every piece of
// state of the service, indexed by key and by type id, with an operation context and change
// subscriptions. A storage has no lock: it is used from one thread (the brain queue thread,
// which the storage proxy arranges).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/StorageChange.h"
#include "storage/ValueBase.h"

namespace Storage {

class IKeyStorageContext;

// Removes the context of its storage when destroyed, exactly when the SetScopedContext call
// that made it installed that context; a nested scope leaves the outer context in place.
class ContextAutoRemover {
public:
    ContextAutoRemover(IKeyStorageContext& context, bool remove) noexcept : _context(context), _remove(remove) {}
    ContextAutoRemover(ContextAutoRemover&& other) noexcept : _context(other._context), _remove(other._remove) {
        other._remove = false;
    }
    ContextAutoRemover(const ContextAutoRemover&) = delete;
    ContextAutoRemover& operator=(const ContextAutoRemover&) = delete;
    ContextAutoRemover& operator=(ContextAutoRemover&&) = delete;
    ~ContextAutoRemover();

private:
    IKeyStorageContext& _context;
    bool _remove;
};

// The operation context: the OperationInfo that accompanies changes made while it is set.
class IKeyStorageContext {
public:
    virtual ~IKeyStorageContext() = default;
    // SetContext, and a remover that undoes it when this call installed it.
    [[nodiscard]] virtual ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> op) = 0;
    virtual std::shared_ptr<OperationInfo> GetContext() const = 0;
    // Installs op only when no context is set and op is not empty; the first context wins.
    virtual bool SetContext(std::shared_ptr<OperationInfo> op) = 0;
    virtual void RemoveContext() = 0;
};

class IKeyStorage : protected IKeyStorageContext {
public:
    using ForEachFunc = std::function<bool(const std::wstring& key, std::shared_ptr<const ValueBase> value)>;

    ~IKeyStorage() override = default;

    [[nodiscard]] ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> op) override = 0;
    std::shared_ptr<OperationInfo> GetContext() const override = 0;
    bool SetContext(std::shared_ptr<OperationInfo> op) override = 0;
    void RemoveContext() override = 0;

    // The value under key, or empty.
    virtual std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const = 0;
    // Appends the values of typeId in index order without clearing out; false (out untouched)
    // when the type id has no entries.
    virtual bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                          const std::wstring& typeId) const = 0;
    // Appends key and value of every entry of typeId; true when out is non-empty afterwards.
    virtual bool GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const;
    // Stores value under key, replacing what was there; an empty value deletes the key.
    // Subscribers are told.
    virtual void SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                 std::shared_ptr<OperationInfo> op) = 0;
    // Applies the items in order and tells subscribers of all changes as one batch.
    virtual void SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) = 0;
    // Stores without telling anyone; an empty value is ignored.
    virtual void SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) = 0;

    // Subscription identifiers: slot * 4 + 3 for a key, + 1 for a type id, + 0 for all changes.
    virtual unsigned long SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) = 0;
    virtual unsigned long SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) = 0;
    virtual unsigned long SubscribeAnyValueChanged(ValueChangedCallback callback) = 0;
    virtual bool UnsubscribeValueChanged(unsigned long subscriptionId) = 0;

    virtual unsigned long GetSize() const = 0;
    virtual bool IsEmpty() const = 0;
    // Empties entries, indices and subscriptions without telling anyone; the context stays.
    virtual void DeleteEverything() = 0;
    // Deletes every entry, telling subscribers (who still see the values while told).
    virtual void DeleteAllValues() = 0;
    // Every entry in index order until fn returns false. fn may write to the storage.
    virtual void ForEach(ForEachFunc fn) const = 0;
    // Every entry of typeId in ascending index order until fn returns false.
    virtual void ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const = 0;

    // ---- typed helpers; V is a Storage::Value instance
    template <class V>
    typename V::ConstPtr GetValue(const std::wstring& key) const {
        std::shared_ptr<const ValueBase> value = GetAnyTypeValue(key);
        if (!value || value->GetTypeId() != V::GetTypeIdText())
            return {};
        return std::dynamic_pointer_cast<const V>(value);
    }

    template <class V>
    void SetValue(const std::wstring& key, std::shared_ptr<V> value, std::shared_ptr<OperationInfo> op) {
        SetAnyTypeValue(key, std::shared_ptr<const ValueBase>(std::move(value)), std::move(op));
    }

    // Calls fn for each value of V's type id until it returns false; returns fn's last result
    // (true when nothing was visited).
    template <class V>
    bool EnumerateValues(std::function<bool(const std::wstring& key, typename V::ConstPtr value)> fn) const {
        bool result = true;
        ForEachWithType(V::GetTypeIdText(), [&](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
            if (!value || value->GetTypeId() != V::GetTypeIdText())
                return true;
            auto typed = std::dynamic_pointer_cast<const V>(value);
            if (!typed)
                return true;
            result = fn(key, std::move(typed));
            return result;
        });
        return result;
    }
};

// A new, empty storage with no context and no subscriptions.
std::shared_ptr<IKeyStorage> CreateKeyStorage();

}  // namespace Storage
