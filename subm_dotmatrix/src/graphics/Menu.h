#pragma once

// A titled list of options showing a window of visibleRows rows, the selected one inverted and a
// checked one marked " *". One remembered state (window, selection, check) per open menu level,
// kept on a stack: going back to a parent level forgets the levels entered from it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphics/TextLabel.h"

namespace DotMatrix::Graphics {

struct MenuStyle {
    uint32_t visibleRows = 3;
    Rectangle rect;
    std::wstring title;
    std::shared_ptr<Font> font;
    Color borderColor = Color::Black;
    Color backgroundColor = Color::Black;
    LineStyle borderStyle = LineStyle::Solid;
};

class Menu : public RectangleArea {
public:
    struct SelectionInfo {
        uint64_t menuId = 0;
        uint64_t firstVisible = 0;
        uint64_t endVisible = 0;  // one past the last visible option
        uint64_t selectedIndex = 0;
        uint64_t checkedIndex = 0;
        bool hasChecked = false;
    };

    // Rows that would be 0 pixels high (visibleRows 0, or more rows than the height holds) are
    // not made: such a menu shows its title over the whole rectangle and no rows.
    Menu(IPrimitiveDraw& draw, const MenuStyle& style);

    void SetTitle(std::wstring title) { _title.SetText(std::move(title)); }
    void SetOptions(const std::vector<std::wstring>& options);
    const std::vector<std::wstring>& GetOptions() const { return _options; }
    void SetId(uint64_t id);
    void SelectOption(size_t index);
    void CheckByIndex(size_t index);
    // The current level's state; none before the first SetId.
    const SelectionInfo* Current() const { return _stack.empty() ? nullptr : &_stack[_current]; }

    // The title and the visible rows; the menu's own frame is not painted.
    void Draw() override;

private:
    MenuStyle _style;
    TextLabel _title;
    std::vector<std::wstring> _options;
    std::vector<TextLabel> _rows;
    std::wstring _checkMark = L" *";
    std::vector<SelectionInfo> _stack;
    size_t _current = 0;
};

}  // namespace DotMatrix::Graphics
