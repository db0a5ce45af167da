/*
 * Converts names and device reports into the Rovalink types and finds devices by broadcast. The
 * public search starts one thread per network interface. Each thread runs the single-interface
 * search, which opens a connection, sends one request and sleeps while a BroadcastReceiver
 * collects the answers. The threads share the reactor but write to separate records, which are
 * merged once all threads have been joined.
 */
#include "audiodevs/RovalinkTypes.h"

#include <arpa/inet.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "json/JsonMsgAsioDriver.h"
#include "network/INetManager.h"
#include "os/system_helpers.h"
#include "text/EnumConvert.h"
#include "text/text_conv.h"

namespace Rovalink {

namespace rovalink_types_detail {

const cmn::EnumConvert ROVALINK_DEVICE_TYPE_CONV({{0, L"QM310"}, {1, L"QM320"}, {2, L"QM3"}});
const cmn::EnumConvert ROVALINK_STATE_TYPE_CONV({{0, L"Disconnected"}, {1, L"Connected"}, {2, L"RtpActive"}});

ErrInfo PlainError(const char* method, const wchar_t* text) {
    ErrInfo ei(method, __FILE__, __LINE__);
    ei.StrError(text);
    return ei;
}

// Sleeps the whole time, also when a signal interrupts it.
void SleepMs(uint32_t ms) {
    // nanosleep wants less than a full second in the nanosecond part, hence the split: 2500 ms
    // becomes 2 s and 500000000 ns.
    timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into `left`, so the loop resumes with the rest and
    // not the full time. An error other than EINTR ends it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct NetIfaceScanner {
    ErrInfo result;
    std::vector<DeviceInfoEx> devices;
    std::shared_ptr<std::thread> thread;
};

}  // namespace rovalink_types_detail

std::wstring DeviceType2String(DeviceType type) {
    return rovalink_types_detail::ROVALINK_DEVICE_TYPE_CONV.ToName(type);
}

DeviceType String2DeviceType(std::wstring_view name) {
    return rovalink_types_detail::ROVALINK_DEVICE_TYPE_CONV.ToValue(name, DeviceType::QM310);
}

std::wstring DeviceConnectState2String(DeviceConnectState state) {
    return rovalink_types_detail::ROVALINK_STATE_TYPE_CONV.ToName(state);
}

DeviceConnectState String2DeviceConnectState(std::wstring_view name) {
    return rovalink_types_detail::ROVALINK_STATE_TYPE_CONV.ToValue(name, DeviceConnectState::Disconnected);
}

void SetDeviceInfoFromJsonMsg(const Network::JsonMsgDevInfo& msg, DeviceInfo& out) {
    out.deviceType = String2DeviceType(msg.unitType);
    out.unitId = msg.unitId;
    out.hardware = msg.hardware;
    out.firmware = msg.firmware;
    out.software = msg.software;
    out.audioProtocol = msg.audioProtocol;
    out.controlProtocol = msg.controlProtocol;
    out.rtpPort = uint16_t(msg.rtpPort & 0xFFFF);
    out.numInputs = msg.numInputs;
    out.numOutputs = msg.numOutputs;
    // A unitType that matches no name has already become QM310 above, so it gets 0 here as well.
    out.sampleFreq = out.deviceType == DeviceType::QM310 ? 0 : 48000;
}

Network::SockAddr BroadcastAddress(const Network::SockAddr& host, const Network::SockAddr& mask) {
    in_addr a{};
    // Bits that the mask leaves to the host all become 1: an octet of 20 under a mask octet of 0
    // gives 255, under 255 it stays 20.
    a.s_addr = host.GetIPasBin() | ~mask.GetIPasBin();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return Network::SockAddr(text::UTF8_UTF16(text).c_str(), kDiscoveryPort);
}

void BroadcastReceiver::OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                                      const Network::SockAddr& from) {
    const auto* info = dynamic_cast<const Network::JsonMsgDevInfo*>(msg.get());
    if (info == nullptr)
        return;
    DeviceInfoEx record;
    SetDeviceInfoFromJsonMsg(*info, record);
    record.hostAddr = manager->GetHostAddr();
    record.devAddr = from;
    // The record is complete before the lock is taken, which keeps the lock short.
    // FindActiveDevices takes the same lock to copy the list.
    std::lock_guard<std::mutex> lock(mutex);
    devices.push_back(std::move(record));
}

ErrInfo FindActiveDevices(Network::INetManager& reactor, const Network::SockAddr& host,
                          const Network::SockAddr& broadcast, std::vector<DeviceInfoEx>& out) {
    // The connection is released before the receiver it reports to.
    auto receiver = std::make_unique<BroadcastReceiver>(host, broadcast);
    // Declared after `receiver`, so on the early returns below it is also destroyed first.
    auto conn = Network::JsonUdpFactory::CreateJsonUdpConnect({L"BroadcastReceiver.JsonUdpConnect"}, reactor);
    if (!conn)
        return rovalink_types_detail::PlainError("Rovalink::FindActiveDevices", L"Can not create JsonUdpConnect");
    Network::JsonUdpConnectInfo info;
    info.receiver = receiver.get();
    info.msgFactory = Network::GetAsioDriverJsonMsgFactory();
    info.hostAddr = host;
    info.broadcast = true;
    ErrInfo ei = conn->Init(info);
    if (!ei.IsOk())
        return ei;
    ei = conn->Start();
    if (!ei.IsOk())
        return ei;
    ei = conn->SendDirect(std::make_shared<Network::JsonMsgDevFind>(), broadcast);
    if (!ei.IsOk())
        return ei;
    rovalink_types_detail::SleepMs(kDiscoveryWindowMs);
    {
        // The connection is still open and may add an answer during the copy, hence the lock.
        // Answers that come after the copy are dropped.
        std::lock_guard<std::mutex> lock(receiver->mutex);
        out = receiver->devices;
    }
    conn.reset();
    return ErrInfo();
}

ErrInfo FindActiveDevices(std::vector<DeviceInfoEx>& out) {
    using rovalink_types_detail::NetIfaceScanner;
    out.clear();
    std::vector<os::IfAddr> ifaces;
    if (!os::EnumareteNetworkInterfaces(ifaces))
        return rovalink_types_detail::PlainError("Rovalink::FindActiveDevices",
                                                 L"Error enumerating network interfaces (sensing Rovalink devices)");
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"BroadcastReceiver NetManager", true, 0, false));
    if (!reactor)
        return rovalink_types_detail::PlainError("Rovalink::FindActiveDevices", L"Can not create UdpNetMan");
    // Sized once and not grown afterwards, because each thread keeps a pointer to its element.
    std::vector<NetIfaceScanner> scanners(ifaces.size());
    for (size_t i = 0; i < ifaces.size(); ++i) {
        const Network::SockAddr host(text::UTF8_UTF16(ifaces[i].address).c_str(), kDiscoveryPort);
        const Network::SockAddr mask(text::UTF8_UTF16(ifaces[i].netmask).c_str(), 0);
        const Network::SockAddr broadcast = BroadcastAddress(host, mask);
        NetIfaceScanner* scanner = &scanners[i];
        Network::INetManager* r = reactor.get();
        // `host` and `broadcast` are captured by value: they end with this loop pass while the
        // thread goes on. The threads wait side by side, so three interfaces take about 2 s and
        // not 6.
        scanner->thread = std::make_shared<std::thread>([scanner, r, host, broadcast] {
            scanner->result = FindActiveDevices(*r, host, broadcast, scanner->devices);
        });
    }
    // Joining comes first: only then are the results complete, and no search still uses the
    // reactor when it is stopped.
    for (auto& scanner : scanners) {
        scanner.thread->join();
        scanner.thread.reset();
    }
    reactor->Stop();
    ErrInfo ei;
    for (auto& scanner : scanners) {
        if (scanner.result.IsOk()) {
            out.insert(out.end(), scanner.devices.begin(), scanner.devices.end());
        } else {
            ei.AddError(scanner.result.GetErrorText());
            // The text has been added to `ei`, which carries it to the caller, so the single error
            // is silenced.
            scanner.result.Silent();
        }
    }
    return ei;
}

}  // namespace Rovalink
