#pragma once

// Storage::Value<T, &TypeId, permanent> turns an application record T into a storable value:
// the record itself plus its type id. T has a default constructor, GetToJson(JSON::Value&) const
// and bool SetFromJson(const JSON::Value&). TypeId is the address of a constant pointer to the
// type id text, so that it is ready before any static initialiser runs:
//
//     extern const wchar_t* const PlayerStateTypeId;           // header
//     const wchar_t* const PlayerStateTypeId = L"PlayerState"; // source
//     using PlayerStateValue = Storage::Value<PlayerState, &PlayerStateTypeId, true>;
//     PlayerStateValue::AutoRegister PlayerStateReg;            // source, namespace scope

#include <memory>

#include "storage/ValueBase.h"

namespace Storage {

template <class T, const wchar_t* const* TypeId, bool permanent>
class Value : public ValueBase, public T {
public:
    using ConstPtr = std::shared_ptr<const Value>;

    Value() : ValueBase(*TypeId), T() {}
    explicit Value(const T& record) : ValueBase(*TypeId), T(record) {}
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;

    static const wchar_t* GetTypeIdText() noexcept { return *TypeId; }

    bool IsPermanent() const override { return permanent; }

    static ValueBase* UserValueBuilder() { return new Value(); }

    // A new value made by the builder registered for TypeId (which decides the dynamic type);
    // empty when none is registered or it makes something that is not a Value.
    static std::shared_ptr<Value> CreateNewValue() {
        std::unique_ptr<ValueBase> made = ValueBase::CreateNewValue(*TypeId);
        auto* typed = dynamic_cast<Value*>(made.get());
        if (typed == nullptr)
            return {};
        made.release();
        return std::shared_ptr<Value>(typed);
    }

    // A copy made the same way: a new value of TypeId with this one copied into it.
    std::shared_ptr<Value> Clone() const {
        std::shared_ptr<Value> copy = CreateNewValue();
        if (copy)
            *copy = *this;
        return copy;
    }

    // One object per record type at namespace scope registers its builder for the program's
    // life.
    struct AutoRegister {
        AutoRegister() { ValueBase::_RegisterValueBuilder(*TypeId, &Value::UserValueBuilder); }
        ~AutoRegister() { ValueBase::_UnregisterValueBuilder(*TypeId); }
        AutoRegister(const AutoRegister&) = delete;
        AutoRegister& operator=(const AutoRegister&) = delete;
    };

protected:
    void _GetUserJsonValue(JSON::Value& out) const override { T::GetToJson(out); }
    bool _SetUserJsonValue(const JSON::Value& json) override { return T::SetFromJson(json); }
};

}  // namespace Storage
