/*
 * Passes the monitor's public calls on to Impl, after both constructors have fetched the process
 * log and settled the log switch.
 */
#include "network/NetMonitor.h"

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "network/detail/NetMonitorImpl.h"

namespace Network {

namespace {

std::shared_ptr<IDebugLog> NetMonitorProcessLog() {
    Environment env;
    return env->DebugLog();
}

// A missing log counts as switched off.
bool NetMonitorLogSwitch(const std::shared_ptr<IDebugLog>& log) {
    return log && log->GetLogLevel() > 3 && log->IsLogEnabled(L"NetworkMonitor");
}

}  // namespace

NetMonitor::NetMonitor(boost::asio::io_context& io) : _debugLog(NetMonitorProcessLog()) {
    _logOn = NetMonitorLogSwitch(_debugLog);
    // Built after the log and its switch, because Impl receives this object and, as a friend, can
    // reach both from its own constructor.
    _impl = std::make_unique<Impl>(*this, io);
}

NetMonitor::NetMonitor(boost::asio::io_context& io, int datagramFd, uint32_t portId)
    : _debugLog(NetMonitorProcessLog()) {
    _logOn = NetMonitorLogSwitch(_debugLog);
    _impl = std::make_unique<Impl>(*this, io, datagramFd, portId);
}

// Defaulted here, where Impl is a complete type, as the deleter of unique_ptr requires.
NetMonitor::~NetMonitor() = default;

uint32_t NetMonitor::GetCapabilities() const {
    return _impl->GetCapabilities();
}

std::shared_ptr<NetInterface> NetMonitor::GetNetworkInterface(const std::string& name) const {
    return _impl->GetNetworkInterface(name);
}

std::vector<std::shared_ptr<NetInterface>> NetMonitor::ListNetworkInterfaces() const {
    return _impl->ListNetworkInterfaces();
}

NetMonitor::DropCounts NetMonitor::GetDropCounts() const {
    return _impl->GetDropCounts();
}

void NetMonitor::SetReadFault(ReadFault fault) {
    _impl->SetReadFault(std::move(fault));
}

}  // namespace Network
