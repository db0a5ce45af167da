/*
 * Copies a menu's state into _model and compares it with _drawn, the copy kept from the last
 * drawing, so that Render reaches the widget only when they differ or nothing has been drawn yet.
 * The check variant carries its mark beside that copy and extends the same comparison.
 */
#include "viewmodel/MenuViewModel.h"

#include <typeinfo>

namespace DotMatrix::ViewModel {

Menu::Menu(Graphics::QmScreen& screen, const Graphics::MenuStyle& style) : _widget(screen, style) {}

void Menu::SetModel(const Model::IMenu& model) {
    _model.title = model.GetTextRepresentation();
    _model.selected = model.GetSelectedItemIndex();
    _model.id = model.GetId();
    std::vector<std::wstring> options = model.GetOptionsTextRepresentation();
    if (options != _model.options) {
        _model.options = std::move(options);
        _widget.SetOptions(_model.options);
    }
}

bool Menu::IsChanged() const {
    return !_rendered || _model.selected != _drawn.selected || _model.title != _drawn.title ||
           _model.options != _drawn.options || _model.id != _drawn.id;
}

void Menu::Render() {
    if (IsChanged())
        RenderForcibly();
}

void Menu::RenderForcibly() {
    _widget.SetId(_model.id);
    _widget.SetTitle(_model.title);
    _widget.SetOptions(_model.options);
    _widget.SelectOption(_model.selected);
    // The mark has to be set after the options and before Draw to appear in this drawing.
    DrawExtras();
    _widget.Draw();
    _rendered = true;
    // Taken last, so the next comparison is against what was really drawn.
    _drawn = _model;
}

void CheckMenu::SetModel(const Model::ICheckMenu& model) {
    Menu::SetModel(dynamic_cast<const Model::IMenu&>(model));
    _checked = model.GetCheckedItemIndex();
}

bool CheckMenu::IsChanged() const {
    return Menu::IsChanged() || _checked != _drawnChecked;
}

void CheckMenu::RenderForcibly() {
    Menu::RenderForcibly();
    _drawnChecked = _checked;
}

void CheckMenu::DrawExtras() {
    Widget().CheckByIndex(_checked);
}

}  // namespace DotMatrix::ViewModel
