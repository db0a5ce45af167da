/*
 * Builds the two text tables of the menu ids from one list of rows and answers the menu templates'
 * lookups from them. Column copies one text column of the rows into each table, so a new node
 * needs one new row here. The specialisations at the end forward to the tables, while the leaf
 * test reads the rows directly.
 */
#include "panel/MainMenuItemId.h"

namespace VexoPlayer::DataModel {

namespace main_menu_item_id {

using Id = MainMenuItemId;

// One row a node, so the key and display texts of an id cannot drift apart.
struct Row {
    Id id;
    const wchar_t* key;
    const wchar_t* display;
    // True for a node that runs an action, false for one that holds a list; MenuScreenState
    // decides by it after entering a node.
    bool item;
};

// Being constexpr, the rows are ready before the two tables are filled from them during dynamic
// initialisation.
constexpr Row kRows[] = {
    {Id::MainMenu, L"Меню", L"Меню", false},
    {Id::PflItem, L"PflItem", L"PFL - подслушка", true},
    {Id::SettingsSubmenu, L"SettingsSubmenu", L"Настройки", false},
    {Id::SettingsFrequenciesItem, L"SettingsFrequenciesItem", L"Частоты FM", true},
    {Id::SettingsNetworkItem, L"SettingsNetworkItem", L"Сеть", true},
    {Id::SettingsDeviceItem, L"SettingsDeviceItem", L"Устройство", true},
    {Id::SettingsResetSubmenu, L"SettingsResetSubmenu", L"Сброс настроек", false},
    {Id::SettingsResetConfirmItem, L"SettingsResetConfirmItem", L"Подтвердить", true},
};

// The member pointer chooses the column: for PflItem, &Row::key gives "PflItem" and &Row::display
// gives "PFL - подслушка".
MainMenuItemTable::Forward Column(const wchar_t* Row::*text) {
    MainMenuItemTable::Forward entries;
    for (const Row& row : kRows)
        entries.emplace(row.id, row.*text);
    return entries;
}

}  // namespace main_menu_item_id

const MainMenuItemTable MainMenuItemIdConv(main_menu_item_id::Column(&main_menu_item_id::Row::key),
                                           MainMenuItemId::MainMenu, std::wstring());
const MainMenuItemTable MainMenuItemFriendlyNameConv(
    main_menu_item_id::Column(&main_menu_item_id::Row::display), MainMenuItemId::MainMenu, std::wstring());

bool IsMenuItemAnItem(MainMenuItemId id) {
    for (const main_menu_item_id::Row& row : main_menu_item_id::kRows)
        if (row.id == id)
            return row.item;
    return false;
}

}  // namespace VexoPlayer::DataModel

namespace DotMatrix::Model {

using VexoPlayer::DataModel::MainMenuItemId;

template <>
std::wstring GetStrFromItemId(MainMenuItemId id) {
    return VexoPlayer::DataModel::MainMenuItemIdConv.GetText(id);
}

template <>
MainMenuItemId GetItemIdFromStr(const std::wstring& text) {
    return VexoPlayer::DataModel::MainMenuItemIdConv.GetValue(text);
}

template <>
std::wstring GetItemFriendlyName(MainMenuItemId id) {
    return VexoPlayer::DataModel::MainMenuItemFriendlyNameConv.GetText(id);
}

}  // namespace DotMatrix::Model
