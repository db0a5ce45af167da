/*
 * Scrolls a window of options over a fixed set of row labels under a title. The constructor lays
 * out the labels, SetId picks the level whose state is current, SelectOption and CheckByIndex
 * change that state, and painting waits for Draw. Until the first SetId there is no state: those
 * two calls do nothing and Draw paints the title alone. The option list is not part of a level's
 * state, so it has to be set anew when a level has other options.
 */
#include "graphics/Menu.h"

namespace DotMatrix::Graphics {

namespace menu_detail {

// In 64 bits: visibleRows + 1 must not wrap to a division by zero.
int32_t RowHeight(const MenuStyle& style) {
    if (style.visibleRows == 0 || style.rect.height <= 0)
        return 0;
    // The title takes one share beside the rows: height 64 with 3 rows gives 16 each. A remainder
    // stays unused at the bottom.
    return static_cast<int32_t>(static_cast<uint64_t>(style.rect.height) / (uint64_t{style.visibleRows} + 1));
}

}  // namespace menu_detail

Menu::Menu(IPrimitiveDraw& draw, const MenuStyle& style)
    : RectangleArea(draw, style.rect, style.borderColor, style.backgroundColor, style.borderStyle,
                    FillStyle::None),
      _style(style),
      _title(draw, style.title, style.rect, style.font, Alignment::Center, Alignment::Center,
             TextLineSplit::None, 4, false) {
    const int32_t rowHeight = menu_detail::RowHeight(style);
    if (rowHeight == 0)
        return;
    const Rectangle& r = style.rect;
    _title.SetRect({r.x, r.y, r.width, rowHeight});
    _rows.reserve(style.visibleRows);
    for (uint32_t row = 1; row <= style.visibleRows; ++row)
        _rows.emplace_back(draw, std::wstring(),
                           Rectangle(r.x, r.y + static_cast<int32_t>(row) * rowHeight, r.width, rowHeight),
                           style.font, Alignment::Begin, Alignment::Center, TextLineSplit::None, 4, false);
}

void Menu::SetOptions(const std::vector<std::wstring>& options) {
    if (options != _options)
        _options = options;
}

void Menu::SetId(uint64_t id) {
    for (size_t p = 0; p < _stack.size(); ++p)
        if (_stack[p].menuId == id) {
            // Deeper levels are dropped: with 1, 2, 3 on the stack, SetId(1) leaves only 1.
            _stack.resize(p + 1);
            _current = p;
            return;
        }
    SelectionInfo info;
    info.menuId = id;
    info.endVisible = _rows.size();
    _stack.push_back(info);
    _current = _stack.size() - 1;
}

void Menu::SelectOption(size_t index) {
    if (index >= _options.size() || _stack.empty())
        return;
    SelectionInfo& s = _stack[_current];
    if (index == s.selectedIndex)
        return;
    const uint64_t rows = _rows.size();
    if (index >= s.endVisible) {
        // Scrolls just far enough to make index the last row: with 3 rows showing 0 to 2, index 3
        // moves the window to 1 to 3. The subtraction cannot wrap, as endVisible is at least rows.
        s.endVisible = index + 1;
        s.firstVisible = index + 1 - rows;
    } else if (index < s.firstVisible) {
        s.firstVisible = index;
        s.endVisible = index + rows;
    }
    s.selectedIndex = index;
}

void Menu::CheckByIndex(size_t index) {
    if (_stack.empty())
        return;
    _stack[_current].checkedIndex = index;
    _stack[_current].hasChecked = true;
}

void Menu::Draw() {
    _title.Draw();
    if (_stack.empty())
        return;
    const SelectionInfo& s = _stack[_current];
    for (uint64_t i = s.firstVisible; i < s.endVisible && i - s.firstVisible < _rows.size(); ++i) {
        TextLabel& row = _rows[i - s.firstVisible];
        std::wstring text = i < _options.size() ? _options[i] : std::wstring();
        // A new level starts with selectedIndex 0, so without the second test an empty list would
        // show its blank first row inverted.
        const bool selected = i == s.selectedIndex && !_options.empty();
        row.SetBackgroundColor(selected ? Color::White : Color::Black);
        row.SetTextColor(selected ? Color::Black : Color::White);
        if (s.hasChecked && i == s.checkedIndex)
            text += _checkMark;
        row.SetText(std::move(text));
        row.Draw();
    }
}

}  // namespace DotMatrix::Graphics
