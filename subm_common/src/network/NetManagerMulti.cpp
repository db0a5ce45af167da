/*
 * Spreads sockets over a fixed pool of NetManager reactors. The constructor fills the pool through
 * _Setup and starts it on request; each single-socket Create call then asks _SelectSlave for the
 * reactor with the lowest load factor and lets that one make the socket. Start and Stop go to the
 * whole pool behind the _started flag, and destruction stops the reactors before it lets go of
 * them.
 */
#include "network/NetManagerMulti.h"

#include <limits>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "network/NetManager.h"
#include "sockets/ITcpListenSock.h"
#include "sockets/ITcpSock.h"
#include "sockets/IUdpSock.h"
#include "text/string_format.h"

namespace Network {

namespace netmulti_detail {

// n sockets on one reactor: the first placed by load, the others beside it.
template <class Sock, class MakeFirst, class MakeNext>
std::vector<std::shared_ptr<Sock>> MakeGroup(unsigned long n, MakeFirst makeFirst, MakeNext makeNext) {
    std::vector<std::shared_ptr<Sock>> out;
    if (n == 0)
        return out;
    out.push_back(makeFirst());
    // A null first socket has no reactor to ask, so the group ends here as one null entry, not as
    // an empty vector.
    if (!out.front())
        return out;
    // Taken from the socket, not from a second load comparison: the load may have shifted since,
    // which would split the group.
    INetManager& reactor = out.front()->GetNetManager();
    for (unsigned long i = 1; i < n; ++i)
        out.push_back(makeNext(reactor));
    return out;
}

}  // namespace netmulti_detail

NetManagerMulti::NetManagerMulti(const wchar_t* name, bool start, unsigned int count, bool asyncPostProcessing)
    : _log(Environment()->DebugLog()), _name(name != nullptr ? name : L"") {
    // Read once, so later changes of the log level don't reach _logOn. The creation record below
    // ignores the switch and needs only a log.
    _logOn = _log && _log->GetLogLevel() > 3 && _log->IsLogEnabled(L"NetManager");
    if (_log)
        _log->LogRecord(wstring_format(L"NetManagerMulti \"%ls\" created; logging is %ls", _name.c_str(),
                                       _logOn ? L"ON" : L"OFF"),
                        0);
    _Setup(start, count, asyncPostProcessing);
}

NetManagerMulti::~NetManagerMulti() {
    _Cleanup();
    if (_log)
        _log->LogRecord(wstring_format(L"NetManagerMulti \"%ls\" destroyed", _name.c_str()), 0);
}

void NetManagerMulti::_Setup(bool start, unsigned int count, bool asyncPostProcessing) {
    // A pool has at least two reactors: a count of 0 or 1 gives 2, a count of 5 gives 5.
    const unsigned int slaves = count < 2 ? 2 : count;
    for (unsigned int i = 0; i < slaves; ++i) {
        const std::wstring slaveName = _name + L":" + std::to_wstring(i);
        // Created unstarted, so that the parent is set and the pool complete before Start runs. A
        // pool named "net" gets "net:0", "net:1" and so on.
        auto slave = std::make_shared<NetManager>(slaveName.c_str(), false, asyncPostProcessing);
        slave->SetParentMultiManager(this);
        _slaves.push_back(std::move(slave));
    }
    if (start)
        Start();
}

void NetManagerMulti::_Cleanup() {
    Stop();
    _started = false;
    _slaves.clear();
}

bool NetManagerMulti::Start() {
    if (_started)
        return true;
    for (auto& slave : _slaves)
        slave->Start();
    _started = true;
    return true;
}

void NetManagerMulti::Stop() {
    // Makes a repeated Stop harmless, which the destructor needs after an owner's own Stop.
    if (!_started)
        return;
    for (auto& slave : _slaves)
        slave->Stop();
    _started = false;
}

// The reactors are read one after another, so the sum is no snapshot of a single moment.
uint64_t NetManagerMulti::GetNumSockets() const {
    uint64_t sum = 0;
    for (const auto& slave : _slaves)
        sum += slave->GetNumSockets();
    return sum;
}

uint64_t NetManagerMulti::GetLoadFactor() const {
    uint64_t sum = 0;
    for (const auto& slave : _slaves)
        sum += slave->GetLoadFactor();
    return sum;
}

// Linear scan in which the strict comparison leaves ties to the lower index: loads 7, 3, 3 select
// reactor 1. The test of best accepts the first reactor whatever its load, so the result is null
// only for an empty pool. Nothing is reserved, so two calls close together can select the same
// reactor.
std::shared_ptr<INetManagerImpl> NetManagerMulti::_SelectSlave() const {
    std::shared_ptr<INetManagerImpl> best;
    uint64_t smallest = std::numeric_limits<uint64_t>::max();
    for (const auto& slave : _slaves) {
        const uint64_t load = slave->GetLoadFactor();
        if (!best || load < smallest) {
            smallest = load;
            best = slave;
        }
    }
    return best;
}

// The pointer is borrowed: the pool keeps ownership, and callers must not use it past the pool's
// destruction.
INetManager* NetManagerMulti::GetLeastLoadedNetManager() {
    return _SelectSlave().get();
}

std::shared_ptr<IUdpSock> NetManagerMulti::CreateUdpSock() {
    auto slave = _SelectSlave();
    return slave ? slave->CreateUdpSock() : nullptr;
}

std::shared_ptr<ITcpSock> NetManagerMulti::CreateTcpSock() {
    auto slave = _SelectSlave();
    return slave ? slave->CreateTcpSock() : nullptr;
}

std::shared_ptr<ITcpSock> NetManagerMulti::CreateTcpSecureSock() {
    auto slave = _SelectSlave();
    return slave ? slave->CreateTcpSecureSock() : nullptr;
}

std::shared_ptr<ITcpListenSock> NetManagerMulti::CreateTcpListenSock() {
    auto slave = _SelectSlave();
    return slave ? slave->CreateTcpListenSock() : nullptr;
}

std::vector<std::shared_ptr<IUdpSock>> NetManagerMulti::CreateUdpSocks(unsigned long n) {
    return netmulti_detail::MakeGroup<IUdpSock>(
        n, [this] { return CreateUdpSock(); }, [](INetManager& r) { return r.CreateUdpSock(); });
}

std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTcpSocks(unsigned long n) {
    return netmulti_detail::MakeGroup<ITcpSock>(
        n, [this] { return CreateTcpSock(); }, [](INetManager& r) { return r.CreateTcpSock(); });
}

// Both lambdas must make the secure kind. Plain sockets share the type ITcpSock, so a mix-up would
// still compile.
std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTcpSecureSocks(unsigned long n) {
    return netmulti_detail::MakeGroup<ITcpSock>(
        n, [this] { return CreateTcpSecureSock(); }, [](INetManager& r) { return r.CreateTcpSecureSock(); });
}

std::vector<std::shared_ptr<ITcpListenSock>> NetManagerMulti::CreateTcpListenSocks(unsigned long n) {
    return netmulti_detail::MakeGroup<ITcpListenSock>(
        n, [this] { return CreateTcpListenSock(); }, [](INetManager& r) { return r.CreateTcpListenSock(); });
}

}  // namespace Network
