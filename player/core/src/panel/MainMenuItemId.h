#pragma once

// The nodes of the player's front-panel menu: their ids, key texts (the menu's JSON form) and
// display texts. The tables are filled before the service's main code runs and only read
// afterwards, from any thread.

#include <cstdint>
#include <string>

#include "model/MenuItemNames.h"
#include "text/Bimap.h"

namespace VexoPlayer::DataModel {

enum class MainMenuItemId : uint64_t {
    MainMenu = 0,  // the root
    PflItem = 1,
    SettingsSubmenu = 2,
    SettingsFrequenciesItem = 3,
    SettingsNetworkItem = 4,
    SettingsDeviceItem = 5,
    SettingsResetSubmenu = 6,
    SettingsResetConfirmItem = 7,
};

using MainMenuItemTable = cmn::Bimap<MainMenuItemId, std::wstring>;

// Both answer MainMenu for an unknown text and the empty text for an unknown id.
extern const MainMenuItemTable MainMenuItemIdConv;
extern const MainMenuItemTable MainMenuItemFriendlyNameConv;

// True for the leaves of the tree, false for the menus and for unknown ids.
bool IsMenuItemAnItem(MainMenuItemId id);

}  // namespace VexoPlayer::DataModel

namespace DotMatrix::Model {

template <>
std::wstring GetStrFromItemId(VexoPlayer::DataModel::MainMenuItemId id);
template <>
VexoPlayer::DataModel::MainMenuItemId GetItemIdFromStr(const std::wstring& text);
template <>
std::wstring GetItemFriendlyName(VexoPlayer::DataModel::MainMenuItemId id);

}  // namespace DotMatrix::Model
