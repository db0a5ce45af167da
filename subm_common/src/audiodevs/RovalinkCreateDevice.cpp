/*
 * Picks the driver class for a device type and hands both network managers on to it. The switch
 * has no default case, so an unlisted value falls through to the null return.
 */
#include "audiodevs/IRovalinkDevice.h"
#include "audiodevs/RovalinkDeviceQm3.h"
#include "audiodevs/RovalinkDeviceQm310.h"
#include "audiodevs/RovalinkDeviceQm320.h"

namespace Rovalink {

IDevice* CreateDevice(DeviceType type, Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager) {
    switch (type) {
        case DeviceType::QM310: return new DeviceQm310(jsonNetManager, rtpNetManager);
        case DeviceType::QM320: return new DeviceQm320(jsonNetManager, rtpNetManager);
        case DeviceType::QM3: return new DeviceQm3(jsonNetManager, rtpNetManager);
    }
    return nullptr;
}

}  // namespace Rovalink
