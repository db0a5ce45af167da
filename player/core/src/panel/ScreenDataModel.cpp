/*
 * Holds the values behind the panel's screens and keeps the two selections, channel and network
 * interface, valid as their sets change. Selections are stored as an id or a name, not as a
 * pointer, and are looked up at each use, so replacing a record or the whole network state leaves
 * no stale pointer in the model. Setters compare before storing and report the result, which lets
 * the caller skip a redraw. The free functions at the end read the type-erased network value and
 * build the menu tree that the constructor stores.
 */
#include "panel/ScreenDataModel.h"

#include <algorithm>

#include "model/ItemTypedMenu.h"
#include "model/TypedMenuItem.h"
#include "text/text_conv.h"

namespace VexoPlayer::DataModel {

namespace screen_data_model {

// Stored unless equal; a NaN never equals, so it is always a change.
bool StoreFloat(float& field, float value) {
    // Compared exactly, with no tolerance: 87.5 over 87.5 is no change, while the smallest other
    // step is one.
    if (field == value)
        return false;
    field = value;
    return true;
}

bool StoreText(std::wstring& field, const std::wstring& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

// The interface names of the state in ascending order.
std::vector<const std::wstring*> SortedNames(const Core::NetworkState& state) {
    // The pointers refer to the keys inside the state, so the result may be used only while the
    // state lives and its interfaces are unchanged.
    std::vector<const std::wstring*> names;
    names.reserve(state.interfaces.size());
    for (const auto& entry : state.interfaces)
        names.push_back(&entry.first);
    std::sort(names.begin(), names.end(), [](const std::wstring* a, const std::wstring* b) { return *a < *b; });
    return names;
}

}  // namespace screen_data_model

bool Indicator::Update(float left, float right) {
    const float newLeft = _leftCalc.SetValue(left);
    const float newRight = _rightCalc.SetValue(right);
    bool changed = screen_data_model::StoreFloat(_values.first, newLeft);
    // The store stands left of ||, so the right value is written even when the left one has
    // already changed; the other way round it would be skipped.
    changed = screen_data_model::StoreFloat(_values.second, newRight) || changed;
    return changed;
}

void Indicator::SetClock(const DotMatrix::MeterFallDownCalc::Clock& clock) {
    _leftCalc.SetClock(clock);
    _rightCalc.SetClock(clock);
}

ScreenDataModel::ScreenDataModel() : _menu(CreateMenu()) {}

ScreenDataModel::~ScreenDataModel() = default;

bool ScreenDataModel::SetDeviceName(const std::wstring& value) {
    return screen_data_model::StoreText(_deviceName, value);
}

bool ScreenDataModel::SetDeviceId(const std::wstring& value) {
    return screen_data_model::StoreText(_deviceId, value);
}

bool ScreenDataModel::SetFrontPanelVersion(const std::wstring& value) {
    return screen_data_model::StoreText(_frontPanelVersion, value);
}

bool ScreenDataModel::SetFrequency1(float value) {
    return screen_data_model::StoreFloat(_frequency1, value);
}

bool ScreenDataModel::SetFrequency2(float value) {
    return screen_data_model::StoreFloat(_frequency2, value);
}

void ScreenDataModel::SetIndicatorClock(const DotMatrix::MeterFallDownCalc::Clock& clock) {
    _mainIndicator.SetClock(clock);
    _pflIndicator.SetClock(clock);
}

bool ScreenDataModel::SetPflState(bool on) {
    if (_pflState == on)
        return false;
    _pflState = on;
    return true;
}

const ChannelInfo* ScreenDataModel::GetSelectedChannelInfo() const {
    if (_selectedChannelId.empty())
        return nullptr;
    auto it = FindChannel(_selectedChannelId);
    return it == _channels.end() ? nullptr : &*it;
}

// A linear search, because the set is ordered by name and cannot be searched by id.
ChannelSet::const_iterator ScreenDataModel::FindChannel(const std::wstring& id) const {
    return std::find_if(_channels.begin(), _channels.end(), [&](const ChannelInfo& c) { return c.id == id; });
}

bool ScreenDataModel::AddChannel(const ChannelInfo& channel) {
    // Taken before the insert, after which the set is no longer empty.
    const bool wasEmpty = _channels.empty();
    if (!_channels.insert(channel).second)
        return false;
    if (wasEmpty)
        _selectedChannelId = channel.id;
    return true;
}

bool ScreenDataModel::RemoveChannel(const std::wstring& id) {
    auto it = FindChannel(id);
    if (it == _channels.end())
        return false;
    _channels.erase(it);
    if (id == _selectedChannelId) {
        // The set is in name order, so begin() is the first by name. Without channels the id
        // becomes empty, which GetSelectedChannelInfo reads as no selection.
        _selectedChannelId = _channels.empty() ? std::wstring() : _channels.begin()->id;
        _pflState = false;
    }
    return true;
}

bool ScreenDataModel::UpdateChannel(const ChannelInfo& channel) {
    auto it = FindChannel(channel.id);
    // The record is erased and added again because its name is its place in the set and may have
    // changed. Erasing directly, not through RemoveChannel, keeps the selection and the PFL switch
    // when the selected channel is updated. An unknown id is simply added.
    if (it != _channels.end())
        _channels.erase(it);
    return AddChannel(channel);
}

bool ScreenDataModel::ChannelSelectionImpl(bool forward) {
    if (_channels.empty())
        return false;
    // With channels A, B and C, forward from C reaches the end and wraps to A; backward from A
    // first jumps to the end, then steps to C. A selected id that is no longer held gives A in
    // both directions. With a single channel the result is true although the selection stays.
    auto it = FindChannel(_selectedChannelId);
    if (it == _channels.end()) {
        it = _channels.begin();
    } else if (forward) {
        ++it;
        if (it == _channels.end())
            it = _channels.begin();
    } else {
        if (it == _channels.begin())
            it = _channels.end();
        --it;
    }
    _selectedChannelId = it->id;
    return true;
}

bool ScreenDataModel::SetNetState(NetStatePtr value) {
    _netState = std::move(value);
    // The selection is checked against the new state at once: a name still present is kept, so a
    // routine update does not move the user to another interface. Otherwise the first one other
    // than "lo" is taken, which leaves the name empty when "lo" is the only interface.
    const auto state = GetNetState(_netState);
    if (!state || state->interfaces.empty())
        _selectedNetIface.clear();
    else if (state->interfaces.count(_selectedNetIface) == 0)
        _selectedNetIface = GetFirstAvailableInterface(*state);
    return true;
}

bool ScreenDataModel::SelectNextNetInterface() {
    const auto state = GetNetState(_netState);
    if (!state || state->interfaces.empty())
        return false;
    const auto names = screen_data_model::SortedNames(*state);
    // With eth0, lo and wlan0 the steps go eth0, lo, wlan0, eth0. With just lo and wlan0, wlan0 is
    // last and leads back to itself. A name that is not found also falls to the first available
    // interface.
    auto it = std::find_if(names.begin(), names.end(), [&](const std::wstring* n) { return *n == _selectedNetIface; });
    if (it != names.end() && std::next(it) != names.end())
        _selectedNetIface = **std::next(it);
    else
        _selectedNetIface = GetFirstAvailableInterface(*state);
    return true;
}

const Network::NetInterface* ScreenDataModel::SelectedIface() const {
    return GetNetIface(_netState, _selectedNetIface);
}

std::wstring ScreenDataModel::GetNetIfaceName() const {
    return SelectedIface() != nullptr ? _selectedNetIface : std::wstring();
}

int32_t ScreenDataModel::GetNetIfaceType() const {
    const auto* iface = SelectedIface();
    return iface != nullptr ? static_cast<int32_t>(iface->type) : -1;
}

int32_t ScreenDataModel::GetNetIfaceState() const {
    const auto* iface = SelectedIface();
    return iface != nullptr ? static_cast<int32_t>(iface->state) : -1;
}

bool ScreenDataModel::IsNetIfaceUp() const {
    const auto* iface = SelectedIface();
    return iface != nullptr && iface->IsUp();
}

std::wstring ScreenDataModel::GetNetIfaceEthernetAddress() const {
    const auto* iface = SelectedIface();
    return iface != nullptr ? text::UTF8_UTF16(iface->ethernetAddress.ToString(':')) : std::wstring();
}

std::vector<std::wstring> ScreenDataModel::GetNetIfaceIpAdressesV4() const {
    std::vector<std::wstring> texts;
    const auto* iface = SelectedIface();
    if (iface == nullptr)
        return texts;
    // Pointers into the stored state, which _netState keeps alive during the call; the addresses
    // are sorted before they become text, so the order is that of NetAddress and not of the
    // strings.
    std::vector<const Network::NetAddress*> v4;
    for (const auto& entry : iface->addresses)
        if (entry.second.family == Network::AddressFamily_V4)
            v4.push_back(&entry.second);
    std::sort(v4.begin(), v4.end(), [](const Network::NetAddress* a, const Network::NetAddress* b) { return *a < *b; });
    texts.reserve(v4.size());
    for (const Network::NetAddress* address : v4)
        texts.push_back(text::UTF8_UTF16(address->getIpString()));
    return texts;
}

std::wstring ScreenDataModel::GetNetIfaceFirstIpAddressV4() const {
    auto texts = GetNetIfaceIpAdressesV4();
    return texts.empty() ? std::wstring() : std::move(texts.front());
}

std::shared_ptr<const Core::NetworkStateValue> GetNetState(const NetStatePtr& value) {
    return std::dynamic_pointer_cast<const Core::NetworkStateValue>(value);
}

const Network::NetInterface* GetNetIface(const NetStatePtr& value, const std::wstring& name) {
    // A raw cast is enough here, as the result points into the value and the caller's pointer
    // keeps that alive. A null pointer casts to null and ends in the same return as a value of
    // another type.
    const auto* state = dynamic_cast<const Core::NetworkStateValue*>(value.get());
    if (state == nullptr)
        return nullptr;
    auto it = state->interfaces.find(name);
    return it == state->interfaces.end() ? nullptr : &it->second;
}

std::wstring GetFirstAvailableInterface(const Core::NetworkState& state) {
    for (const std::wstring* name : screen_data_model::SortedNames(state))
        if (*name != L"lo")
            return *name;
    return {};
}

std::shared_ptr<DotMatrix::Model::IMenu> CreateMenu() {
    using Id = MainMenuItemId;
    using Menu = DotMatrix::Model::ItemTypedMenu<Id>;
    using Leaf = DotMatrix::Model::TypedMenuItem<Id>;
    // Each node is given its parent as a raw pointer, while AddItem hands the child's shared
    // pointer to the parent. Ownership therefore runs from the root downwards without a cycle, and
    // the returned root must be held for as long as the nodes are used.
    auto root = std::make_shared<Menu>(Id::MainMenu, nullptr, std::wstring(), true);
    root->AddItem(std::make_shared<Leaf>(Id::PflItem, root.get()));
    auto settings = std::make_shared<Menu>(Id::SettingsSubmenu, root.get(), std::wstring(), true);
    for (Id id : {Id::SettingsFrequenciesItem, Id::SettingsNetworkItem, Id::SettingsDeviceItem})
        settings->AddItem(std::make_shared<Leaf>(id, settings.get()));
    auto reset = std::make_shared<Menu>(Id::SettingsResetSubmenu, settings.get(), std::wstring(), true);
    reset->AddItem(std::make_shared<Leaf>(Id::SettingsResetConfirmItem, reset.get()));
    settings->AddItem(reset);
    root->AddItem(settings);
    return root;
}

}  // namespace VexoPlayer::DataModel
