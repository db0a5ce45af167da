#pragma once

// A menu of the tree over an id enumeration: its children in display order, the selection, and
// whether the selected child has been entered. Only the children of an entered menu can be
// entered themselves, so the entered flags form one path down from the root; the open level is
// the deepest menu on it (or the leaf it ends in). The menu's own onExited is kept for its owner
// and never run by the navigation.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/TypedMenuItem.h"

namespace DotMatrix::Model {

template <class Id>
class ItemTypedMenu : public IMenu {
public:
    // The parent is the menu that will hold this one; it is not owned. A menu with a single item
    // and autoEnter set needs one: leaving its item leaves the parent's list too.
    explicit ItemTypedMenu(Id id, IMenuItem* parent = nullptr, std::wstring text = {}, bool autoEnter = false)
        : _id(id), _parent(parent), _text(std::move(text)), _autoEnter(autoEnter) {}

    uint64_t GetId() const override { return static_cast<uint64_t>(_id); }
    Id GetTypedId() const { return _id; }
    const IMenuItem* GetParentItem() const override { return _parent; }
    std::wstring GetTextRepresentation() const override { return menu_json::TextOf(_id, _text); }
    bool IsAutoEnter() const override { return _autoEnter; }
    bool IsActionItem() const override { return _entered && !_items.empty() && Current().IsActionItem(); }
    void SetOnEnteredCallback(std::function<void()> callback) override { _onEntered = std::move(callback); }
    void SetOnExitedCallback(std::function<void()> callback) override { _onExited = std::move(callback); }

    // A null item is not taken: the children are never null.
    void AddItem(std::shared_ptr<IMenuItem> item) override {
        if (item)
            _items.push_back(std::move(item));
    }
    size_t GetItemsCount() const override { return _items.size(); }

    // Not entered: the selected child opens (a submenu shows its list, entering its single child
    // at once when that child has autoEnter; a leaf runs its onEntered). Entered: passed down.
    bool EnterItem() override {
        if (_items.empty())
            return false;
        ItemTypedMenu* sub = AsMenu(&Current());
        if (_entered)
            return sub != nullptr && sub->EnterItem();
        if (sub != nullptr) {
            if (sub->_onEntered)
                sub->_onEntered();
            if (sub->_items.size() == 1 && sub->_items.front()->IsAutoEnter())
                sub->EnterItem();
        } else {
            Current().EnterItem();
        }
        _entered = true;
        return true;
    }

    // Closes the innermost open level. Leaving a list puts its selection back on the first item;
    // a single-item menu with its own autoEnter set is left together with its item.
    bool ExitItem() override {
        if (_items.empty())
            return false;
        if (!_entered) {
            _currentIndex = 0;
            ItemTypedMenu* parent = AsMenu(_parent);
            if (parent != nullptr && parent->_items.size() == 1 && _autoEnter) {
                parent->_entered = false;
                parent->ExitItem();
            }
            return true;
        }
        ItemTypedMenu* sub = AsMenu(&Current());
        if (sub == nullptr) {
            Current().ExitItem();
            _entered = false;
            if (_items.size() == 1 && _autoEnter && _parent != nullptr)
                _parent->ExitItem();
            return true;
        }
        if (sub->GetCurrentItemId() == sub->GetId() && sub->_parent != nullptr && *sub->_parent == *this) {
            sub->ExitItem();
            _entered = false;
            return true;
        }
        return sub->ExitItem();
    }

    IMenuItem* GetCurrentItem() override {
        return const_cast<IMenuItem*>(static_cast<const ItemTypedMenu*>(this)->GetCurrentItem());
    }
    const IMenuItem* GetCurrentItem() const override {
        if (!_entered || _items.empty())
            return this;
        const ItemTypedMenu* sub = AsMenu(&Current());
        if (sub == nullptr)
            return &Current();
        return sub->_entered ? sub->GetCurrentItem() : sub;
    }
    uint64_t GetCurrentItemId() const override {
        if (!_entered || _items.empty())
            return GetId();
        const ItemTypedMenu* sub = AsMenu(&Current());
        return sub != nullptr ? sub->GetCurrentItemId() : Current().GetId();
    }
    size_t GetSelectedItemIndex() const override {
        if (_entered && !_items.empty())
            if (const ItemTypedMenu* sub = AsMenu(&Current()))
                return sub->GetSelectedItemIndex();
        return _currentIndex;
    }
    std::vector<std::wstring> GetOptionsTextRepresentation() const override {
        std::vector<std::wstring> texts;
        texts.reserve(_items.size());
        for (const auto& item : _items)
            texts.push_back(item->GetTextRepresentation());
        return texts;
    }

    // This menu keeps no checked index: a check menu of that id does.
    void SetCheckedItemIndex(uint64_t id, size_t index) override {
        if (id == GetId())
            return;
        for (const auto& item : _items)
            if (ItemTypedMenu* sub = AsMenu(item.get()))
                sub->SetCheckedItemIndex(id, index);
    }

    void OpenMenu() override {
        if (_items.size() == 1 && _items.front()->IsAutoEnter())
            EnterItem();
    }
    bool MoveToNextItem() override { return Move(true); }
    bool MoveToPrevItem() override { return Move(false); }
    void DropMenuState() override {
        for (const auto& item : _items)
            if (ItemTypedMenu* sub = AsMenu(item.get()))
                sub->DropMenuState();
        _entered = false;
        _currentIndex = 0;
    }
    bool WillExitMenuOnNextExit() const override {
        if (!_entered)
            return true;
        if (_items.size() != 1 || !_autoEnter)
            return false;
        const ItemTypedMenu* sub = AsMenu(_items.front().get());
        return sub == nullptr || sub->WillExitMenuOnNextExit();
    }

    // Same id, navigation state and children (the same objects in the same order).
    bool operator==(const IMenuItem& other) const override {
        const auto* menu = dynamic_cast<const ItemTypedMenu*>(&other);
        return menu != nullptr && menu->_id == _id && menu->_entered == _entered &&
               menu->_currentIndex == _currentIndex && menu->_items == _items;
    }
    bool operator!=(const IMenuItem& other) const override { return !(*this == other); }

    // Entered: what the open level below writes. Otherwise the list with its selection.
    void Serialize(JSON::Value& out) const override {
        if (_entered && !_items.empty()) {
            Current().Serialize(out);
            return;
        }
        out[L"Id"] = GetStrFromItemId(_id);
        out[L"SelectedItem"] = static_cast<unsigned long>(_currentIndex);
        out[L"IsEnteredItem"] = false;
        menu_json::WriteParentId<Id>(out, _parent);
        JSON::Value& items = out[L"Items"];
        items.SetTypeArray();
        for (size_t i = 0; i < _items.size(); ++i) {
            const IMenuItem& item = *_items[i];
            JSON::Value& entry = items[static_cast<unsigned long>(i)];
            entry[L"Id"] = GetStrFromItemId(static_cast<Id>(item.GetId()));
            entry[L"Text"] = item.GetTextRepresentation();
            menu_json::WriteParentId<Id>(entry, item.GetParentItem());
        }
    }

private:
    static ItemTypedMenu* AsMenu(IMenuItem* item) { return dynamic_cast<ItemTypedMenu*>(item); }
    static const ItemTypedMenu* AsMenu(const IMenuItem* item) {
        return dynamic_cast<const ItemTypedMenu*>(item);
    }
    IMenuItem& Current() { return *_items[_currentIndex]; }
    const IMenuItem& Current() const { return *_items[_currentIndex]; }

    bool Move(bool forward) {
        if (_items.empty())
            return false;
        if (_entered) {
            ItemTypedMenu* sub = AsMenu(&Current());
            return sub != nullptr && (forward ? sub->MoveToNextItem() : sub->MoveToPrevItem());
        }
        const size_t count = _items.size();
        _currentIndex =
            forward ? (_currentIndex + 1) % count : (_currentIndex == 0 ? count - 1 : _currentIndex - 1);
        return true;
    }

    Id _id;
    IMenuItem* _parent;
    std::wstring _text;
    bool _entered = false;
    bool _autoEnter;
    std::vector<std::shared_ptr<IMenuItem>> _items;
    size_t _currentIndex = 0;
    std::function<void()> _onEntered;
    std::function<void()> _onExited;
};

}  // namespace DotMatrix::Model
