#pragma once

// The front panel's menu tree: nodes navigated with previous, next, enter and exit. A menu shows
// its children as a list; entering a child opens it (a submenu shows its own list, a leaf becomes
// the current item of the whole tree); exiting closes the innermost open level. The tree is used
// on one thread only and holds no locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace JSON {
class Value;
}

namespace DotMatrix::Model {

class IMenuItem {
public:
    virtual ~IMenuItem() = default;
    virtual uint64_t GetId() const = 0;
    // Null at the root.
    virtual const IMenuItem* GetParentItem() const = 0;
    virtual std::wstring GetTextRepresentation() const = 0;
    virtual bool EnterItem() = 0;
    virtual bool ExitItem() = 0;
    virtual void SetOnEnteredCallback(std::function<void()> callback) = 0;
    virtual void SetOnExitedCallback(std::function<void()> callback) = 0;
    virtual bool IsActionItem() const = 0;
    virtual bool IsAutoEnter() const = 0;
    virtual bool operator==(const IMenuItem& other) const = 0;
    virtual bool operator!=(const IMenuItem& other) const = 0;
    // Writes the node's state into a JSON object value.
    virtual void Serialize(JSON::Value& out) const = 0;
};

class IMenu : public virtual IMenuItem {
public:
    virtual void AddItem(std::shared_ptr<IMenuItem> item) = 0;
    virtual size_t GetItemsCount() const = 0;
    // The deepest open menu, or the entered leaf.
    virtual IMenuItem* GetCurrentItem() = 0;
    virtual const IMenuItem* GetCurrentItem() const = 0;
    virtual uint64_t GetCurrentItemId() const = 0;
    // The selection in the open list.
    virtual size_t GetSelectedItemIndex() const = 0;
    virtual std::vector<std::wstring> GetOptionsTextRepresentation() const = 0;
    // For the check menu of that id; other menus pass it on to their submenus.
    virtual void SetCheckedItemIndex(uint64_t id, size_t index) = 0;
    virtual void OpenMenu() = 0;
    virtual bool MoveToNextItem() = 0;
    virtual bool MoveToPrevItem() = 0;
    // Back to the start: nothing entered, every list on its first item; no callback runs.
    virtual void DropMenuState() = 0;
    virtual bool WillExitMenuOnNextExit() const = 0;
};

// A menu that marks one of its options; such an object is an IMenu as well.
class ICheckMenu {
public:
    virtual ~ICheckMenu() = default;
    virtual size_t GetCheckedItemIndex() const = 0;
};

}  // namespace DotMatrix::Model
