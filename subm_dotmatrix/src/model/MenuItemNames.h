#pragma once

// The texts of a menu's id enumeration: the key text (JSON) both ways and the display text. The
// library declares them for any id type; the owner of an id enumeration defines them for it
// (explicit specialisations declared next to the enumeration).

#include <string>

namespace DotMatrix::Model {

// The empty text for an id without one.
template <class Id>
std::wstring GetStrFromItemId(Id id);
// The exact text, every character counted; id 0 for a text that is no key.
template <class Id>
Id GetItemIdFromStr(const std::wstring& text);
// The empty text for an id without one.
template <class Id>
std::wstring GetItemFriendlyName(Id id);

}  // namespace DotMatrix::Model
