#pragma once

// A leaf of the menu tree over an id enumeration. Entering and leaving it run its callbacks; its
// text is its own one when set, otherwise the display text of its id.

#include <functional>
#include <string>
#include <utility>

#include "json/json_value.h"
#include "model/IMenuItem.h"
#include "model/MenuItemNames.h"

namespace DotMatrix::Model {

namespace menu_json {

// "ParentItemId": the parent's key text, only when there is a parent.
template <class Id>
void WriteParentId(JSON::Value& out, const IMenuItem* parent) {
    if (parent != nullptr)
        out[L"ParentItemId"] = GetStrFromItemId(static_cast<Id>(parent->GetId()));
}

template <class Id>
std::wstring TextOf(Id id, const std::wstring& own) {
    return own.empty() ? GetItemFriendlyName(id) : own;
}

}  // namespace menu_json

template <class Id>
class TypedMenuItem : public virtual IMenuItem {
public:
    // The parent is the menu that will hold this item; it is not owned.
    explicit TypedMenuItem(Id id, IMenuItem* parent = nullptr, std::wstring text = {}, bool autoEnter = false,
                           bool actionItem = false)
        : _id(id), _parent(parent), _text(std::move(text)), _autoEnter(autoEnter), _actionItem(actionItem) {}

    uint64_t GetId() const override { return static_cast<uint64_t>(_id); }
    Id GetTypedId() const { return _id; }
    const IMenuItem* GetParentItem() const override { return _parent; }
    std::wstring GetTextRepresentation() const override { return menu_json::TextOf(_id, _text); }

    // True when a callback ran.
    bool EnterItem() override {
        if (!_onEntered)
            return false;
        _onEntered();
        return true;
    }
    bool ExitItem() override {
        if (!_onExited)
            return false;
        _onExited();
        return true;
    }
    void SetOnEnteredCallback(std::function<void()> callback) override { _onEntered = std::move(callback); }
    void SetOnExitedCallback(std::function<void()> callback) override { _onExited = std::move(callback); }
    bool IsActionItem() const override { return _actionItem; }
    bool IsAutoEnter() const override { return _autoEnter; }

    bool operator==(const IMenuItem& other) const override {
        const auto* leaf = dynamic_cast<const TypedMenuItem*>(&other);
        return leaf != nullptr && leaf->_id == _id;
    }
    bool operator!=(const IMenuItem& other) const override { return !(*this == other); }

    void Serialize(JSON::Value& out) const override {
        out[L"Id"] = GetStrFromItemId(_id);
        menu_json::WriteParentId<Id>(out, _parent);
    }

private:
    Id _id;
    IMenuItem* _parent;
    std::wstring _text;
    bool _autoEnter;
    std::function<void()> _onEntered;
    std::function<void()> _onExited;
    bool _actionItem;
};

}  // namespace DotMatrix::Model
