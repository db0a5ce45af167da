#pragma once

// The open menu of the tree on the Menu widget: SetModel copies the menu's title, options,
// selection and id; Render draws only when one of them differs from what was drawn last (or
// nothing was drawn since creation or ClearModel). CheckMenu also shows a check menu's mark.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "graphics/Menu.h"
#include "model/IMenuItem.h"
#include "viewmodel/IViewModel.h"

namespace DotMatrix::ViewModel {

class Menu : public IViewModel {
public:
    Menu(Graphics::QmScreen& screen, const Graphics::MenuStyle& style);

    // A changed option list goes to the widget at once; an equal one leaves the widget alone.
    void SetModel(const Model::IMenu& model);

    void Render() override;
    void RenderForcibly() override;
    void RenderAsClear() override {}
    virtual bool IsChanged() const;
    // The next Render draws.
    virtual void ClearModel() { _rendered = false; }

    Graphics::Menu& Widget() { return _widget; }

protected:
    virtual void DrawExtras() {}

private:
    struct Shown {
        std::wstring title;
        std::vector<std::wstring> options;
        size_t selected = 0;
        uint64_t id = 0;
    };

    bool _rendered = false;
    Shown _model;
    Shown _drawn;
    Graphics::Menu _widget;
};

class CheckMenu : public Menu {
public:
    using Menu::Menu;

    // Through the object's IMenu face; an object without one throws std::bad_cast.
    void SetModel(const Model::ICheckMenu& model);
    bool IsChanged() const override;
    void RenderForcibly() override;

protected:
    void DrawExtras() override;

private:
    size_t _checked = 0;
    size_t _drawnChecked = 0;
};

}  // namespace DotMatrix::ViewModel
