#pragma once

// What the front-panel screens show and the screen states act on: the device's name and id, the
// panel's version, the two FM frequencies, the two level indicators (program output and the
// listened source), the channels that can be listened to with the selection and the PFL switch,
// the last stored network state with the selected interface, and the main menu tree. A passive
// value holder: the setters report whether a stored value changed, so that the screens are
// recomputed only after a change. One thread uses it; it holds no locks.
//
// Interfaces of the network state are walked in ascending name order and an interface's IPv4
// addresses in ascending address order, so that the first available interface and the address
// shown do not depend on the hash order of the stored record.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MeterFallDownCalc.h"
#include "NetworkState.h"
#include "panel/MainMenuItemId.h"

namespace DotMatrix::Model {
class IMenu;
}

namespace VexoPlayer::DataModel {

using NetStatePtr = std::shared_ptr<const Storage::ValueBase>;

// A pair of shown levels in dB, each smoothed by its own fall-down calculator.
class Indicator {
public:
    using Values = std::pair<float, float>;  // left, right

    // Steps both calculators (also when nothing changes, so a fall goes on with each reading);
    // true when a shown value differs from before (a NaN always does).
    bool Update(float left, float right);
    const Values& Get() const { return _values; }
    void SetClock(const DotMatrix::MeterFallDownCalc::Clock& clock);

private:
    Values _values{0.0f, 0.0f};
    DotMatrix::MeterFallDownCalc _leftCalc;
    DotMatrix::MeterFallDownCalc _rightCalc;
};

// One channel that can be listened to: an output device or a retransmission channel.
struct ChannelInfo {
    std::wstring id;    // the device's or channel's "Id"
    std::wstring name;  // its "UserName", shown
    float outputGain = 0.0f;  // dB
    bool isOutputDevice = false;
};

struct ChannelByName {
    bool operator()(const ChannelInfo& a, const ChannelInfo& b) const { return a.name < b.name; }
};
// At most one record per name, in name order.
using ChannelSet = std::set<ChannelInfo, ChannelByName>;

class ScreenDataModel {
public:
    ScreenDataModel();
    ~ScreenDataModel();
    ScreenDataModel(const ScreenDataModel&) = delete;
    ScreenDataModel& operator=(const ScreenDataModel&) = delete;

    const std::wstring& GetDeviceName() const { return _deviceName; }
    const std::wstring& GetDeviceId() const { return _deviceId; }
    const std::wstring& GetFrontPanelVersion() const { return _frontPanelVersion; }
    bool SetDeviceName(const std::wstring& value);
    bool SetDeviceId(const std::wstring& value);
    bool SetFrontPanelVersion(const std::wstring& value);

    // Stored unless equal as floats; a NaN never equals.
    bool SetFrequency1(float value);
    bool SetFrequency2(float value);
    float GetFrequency1() const { return _frequency1; }
    float GetFrequency2() const { return _frequency2; }

    bool SetMainIndicatorValues(float left, float right) { return _mainIndicator.Update(left, right); }
    bool SetPflIndicatorValues(float left, float right) { return _pflIndicator.Update(left, right); }
    const Indicator::Values& GetMainIndicatorValues() const { return _mainIndicator.Get(); }
    const Indicator::Values& GetPflIndicatorValues() const { return _pflIndicator.Get(); }
    // The clock of all four fall-down calculators (the monotonic clock by default).
    void SetIndicatorClock(const DotMatrix::MeterFallDownCalc::Clock& clock);

    bool SetPflState(bool on);
    bool GetPflState() const { return _pflState; }

    const ChannelSet& GetChannels() const { return _channels; }
    const std::wstring& GetSelectedChannelId() const { return _selectedChannelId; }
    // The record with the selected id, or null; valid until the set changes.
    const ChannelInfo* GetSelectedChannelInfo() const;
    // The first record in name order with that id, or the end of the set.
    ChannelSet::const_iterator FindChannel(const std::wstring& id) const;
    // False, nothing changed, when a record of that name is held (whatever its id). The first
    // record of an empty set becomes the selected one.
    bool AddChannel(const ChannelInfo& channel);
    // Removing the selected record selects the first by name (or none) and turns PFL off.
    bool RemoveChannel(const std::wstring& id);
    // Removes the record of that id, then adds the new one: a name another record holds makes
    // the update fail, and the channel is then gone.
    bool UpdateChannel(const ChannelInfo& channel);
    // False only with no channel; wraps at either end.
    bool SelectNextChannel() { return ChannelSelectionImpl(true); }
    bool SelectPreviousChannel() { return ChannelSelectionImpl(false); }
    bool ChannelSelectionImpl(bool forward);

    // Keeps the stored "NetworkState" value (any other value clears the selection) and keeps or
    // picks the selected interface; always true.
    bool SetNetState(NetStatePtr value);
    // The next interface in name order ("lo" too); after the last, the first one that is not "lo".
    bool SelectNextNetInterface();
    // Changes nothing.
    bool SelectPreviousNetInterface() { return false; }
    // Of the selected interface; empty, -1 or false when there is none.
    std::wstring GetNetIfaceName() const;
    int32_t GetNetIfaceType() const;
    int32_t GetNetIfaceState() const;
    bool IsNetIfaceUp() const;
    std::wstring GetNetIfaceEthernetAddress() const;
    // In ascending address order.
    std::vector<std::wstring> GetNetIfaceIpAdressesV4() const;
    std::wstring GetNetIfaceFirstIpAddressV4() const;

    std::shared_ptr<DotMatrix::Model::IMenu> GetMenu() { return _menu; }
    std::shared_ptr<const DotMatrix::Model::IMenu> GetMenu() const { return _menu; }

private:
    const Network::NetInterface* SelectedIface() const;

    std::wstring _deviceName;
    std::wstring _deviceId;
    std::wstring _frontPanelVersion = L"?";
    float _frequency1 = 87.5f;
    float _frequency2 = 87.5f;
    Indicator _mainIndicator;
    Indicator _pflIndicator;
    ChannelSet _channels;
    std::wstring _selectedChannelId;
    bool _pflState = false;
    NetStatePtr _netState;
    std::wstring _selectedNetIface;
    std::shared_ptr<DotMatrix::Model::IMenu> _menu;
};

// The value as the stored network state (sharing ownership), or empty for an empty pointer or
// a value of another type.
std::shared_ptr<const Core::NetworkStateValue> GetNetState(const NetStatePtr& value);
// The interface of that name, or null; valid while the value is held.
const Network::NetInterface* GetNetIface(const NetStatePtr& value, const std::wstring& name);
// The first interface name in name order that is not "lo"; empty when there is none.
std::wstring GetFirstAvailableInterface(const Core::NetworkState& state);
// The main menu tree: "PFL - подслушка", then "Настройки" with the frequencies, network and
// device items and the reset submenu holding its confirmation. Menus enter a lone child at
// once; no node has callbacks.
std::shared_ptr<DotMatrix::Model::IMenu> CreateMenu();

}  // namespace VexoPlayer::DataModel
