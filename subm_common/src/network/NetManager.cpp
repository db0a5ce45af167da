/*
 * Runs an epoll reactor: one service thread waits for events, runs timers, resumes suspended
 * sockets and passes each event to its socket, while an optional second thread runs receive
 * callbacks taken from a ring of jobs. Sockets sit in a table whose slot index doubles as the
 * epoll user data, which is how an event finds its socket. Calls that arm a timer, queue a send,
 * suspend a socket or stop the reactor wake the service thread through a pipe. A socket must be in
 * the table before its handle is registered, and must leave epoll before its slot is freed.
 */
#include "network/NetManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "os/MyThread.h"
#include "os/sys_error_text.h"
#include "sockets/BaseSock.h"
#include "network/NetManagerMulti.h"
#include "sockets/TcpListenSock.h"
#include "sockets/TcpSecureSock.h"
#include "sockets/TcpSock.h"
#include "sockets/UdpSock.h"
#include "stats/Statistics.h"
#include "text/string_format.h"
#include "time/hrt.h"

namespace Network {

namespace netmanager_detail {

// Counts the living reactors of the process, because the SIGUSR1 action is process-wide: the first
// reactor installs the handler and the last one puts the saved action back.
std::atomic<int64_t> g_reactorCount{0};
std::mutex g_sigusr1Mutex;
struct sigaction g_previousSigusr1 {};

// Indexed by the NetStats value, so the order here must follow that enumeration. A name left out
// would leave a null pointer at the end, which the constructor would pass to DurStatistic.
const wchar_t* const kStatNames[INetManagerImpl::NetStatCount] = {
    L"Total (mks)",        L"Wait (mks)",         L"UdpRecv (mks)",      L"UdpRecvCallback (mks)",
    L"UdpSendSleep (mks)", L"UdpSendSync (mks)",  L"UdpSendAsync (mks)", L"TcpRecv (mks)",
    L"TcpRecvCallback (mks)", L"TcpSend (mks)",   L"TlsHandshake (mks)"};

// Indexed by the NetStatCounters value and appended directly to the log line, hence the leading
// space and the closing equals sign in each key.
const wchar_t* const kCounterKeys[INetManagerImpl::NetStatCountersCount] = {
    L" UdpRecvBytes=",      L" UdpSentSyncBytes=",   L" UdpSentAsyncBytes=",
    L" UdpSendSyncDrops=",  L" UdpSendAsyncDrops=",  L" UdpSendSyncBlocks=",
    L" UdpSendAsyncBlocks=", L" TcpRecvBytes=",      L" TcpSendBytes="};

const wchar_t* OpName(int op) {
    switch (op) {
    case EPOLL_CTL_ADD:
        return L"EPOLL_CTL_ADD";
    case EPOLL_CTL_DEL:
        return L"EPOLL_CTL_DEL";
    case EPOLL_CTL_MOD:
        return L"EPOLL_CTL_MOD";
    default:
        return L"EPOLL_CTL_UNDEFINED";
    }
}

// Statistics are on unless switched off in the log settings, first by the common stream, then
// by the reactor's own.
bool StatisticsSwitch(IDebugLog* log, const std::wstring& name) {
    if (log == nullptr)
        return true;
    // A common state of 0 leaves the choice to the reactor's own stream. Any other value decides
    // here: 1 switches statistics off, and 2, for example, switches them on whatever the reactor's
    // own stream says.
    const int32_t common = log->GetLogStreamState(L"NetManager-Stat");
    if (common != 0)
        return common != 1;
    return log->GetLogStreamState(L"NetManager-" + name + L"-Stat") != 1;
}

// Detailed logging needs a log level above 3 as well as an enabled stream, either the common one
// or the one named after the reactor. A null log gives false, so a true result also means that a
// log exists.
bool LoggingSwitch(IDebugLog* log, const std::wstring& name) {
    if (log == nullptr || log->GetLogLevel() <= 3)
        return false;
    return log->IsLogEnabled(L"NetManager") || log->IsLogEnabled(L"NetManager-" + name);
}

}  // namespace netmanager_detail

// A count of 0 or 1 gives a single reactor. The result is a plain owning pointer, so the caller
// has to delete it.
INetManager* NetFactory::CreateNetManager(const wchar_t* name, bool start, unsigned int count,
                                          bool asyncPostProcessing) {
    if (count > 1)
        return new NetManagerMulti(name, start, count, asyncPostProcessing);
    return new NetManager(name, start, asyncPostProcessing);
}

// Builds the multi-reactor form whatever the count, unlike CreateNetManager, which falls back to a
// single reactor for a count of 1.
INetManager* NetFactory::CreateNetManagerMulti(const wchar_t* name, bool start, unsigned int count,
                                               bool asyncPostProcessing) {
    return new NetManagerMulti(name, start, count, asyncPostProcessing);
}

// Reads the present flags first and adds O_NONBLOCK to them, since F_SETFL replaces the whole set
// and would otherwise clear flags such as O_APPEND.
ErrInfo SetNonBlockingMode(int fd) {
    ErrInfo ei(ERR_LOCATION);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1)
        return ei.ApiLastError("NetManager::SetNonBlockingMode() failure; F_GETFL operation failed");
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return ei.ApiLastError("NetManager::SetNonBlockingMode() failure; F_SETFL operation failed");
    return ei;
}

// Joins the names of the set bits in table order: 0x2011 gives ":EPOLLIN:EPOLLHUP:EPOLLRDHUP". A
// zero mask gives an empty string, and bits missing from the table leave no trace in the text.
std::wstring EpollMaskToStr(unsigned int mask) {
    static const struct {
        unsigned int bit;
        const wchar_t* name;
    } kBits[] = {{0x1, L":EPOLLIN"},           {0x2, L":EPOLLPRI"},          {0x4, L":EPOLLOUT"},
                 {0x8, L":EPOLLERR"},          {0x10, L":EPOLLHUP"},         {0x40, L":EPOLLRDNORM"},
                 {0x80, L":EPOLLRDBAND"},      {0x100, L":EPOLLWRNORM"},     {0x200, L":EPOLLWRBAND"},
                 {0x400, L":EPOLLMSG"},        {0x2000, L":EPOLLRDHUP"},     {0x20000000, L":EPOLLWAKEUP"},
                 {0x40000000, L":EPOLLONESHOT"}, {0x80000000, L":EPOLLET"}};
    std::wstring out;
    for (const auto& entry : kBits)
        if ((mask & entry.bit) != 0)
            out += entry.name;
    return out;
}

// Does nothing on purpose. Its presence replaces the default action of SIGUSR1, which ends the
// process, so the signal merely interrupts a blocking call with EINTR; _Process treats that as a
// wait without events.
void SignalHandler(int) {}

bool InitWinSocks() {
    return true;
}

NetManager::NetManager(const wchar_t* name, bool start, bool asyncPostProcessing, WallClockSeconds clock)
    : _log(Environment()->DebugLog()),
      _jobs(kJobRingSize),
      _asyncPostProcessing(asyncPostProcessing),
      _name(name != nullptr ? name : L""),
      _minute(1, clock),
      _statPrefix(L"STATISTICS: " + _name + L": ") {
    _statOn = netmanager_detail::StatisticsSwitch(_log.get(), _name);
    _logOn = netmanager_detail::LoggingSwitch(_log.get(), _name);
    _LogAlways(wstring_format(L"NetManager \"%ls\" created; statistic is %ls; logging is %ls; watcher %ls",
                              _name.c_str(), _statOn ? L"ON" : L"OFF", _logOn ? L"ON" : L"OFF", L"EPOLL"));
    // Factor from clock ticks to microseconds, the unit in the statistic names. At a frequency of
    // 1,000,000,000 it is 0.001, so 5,000 ticks become 5 microseconds.
    const double scale = 1000000.0 / static_cast<double>(hrt::GetClockFreq());
    for (uint32_t i = 0; i < NetStatCount; ++i) {
        _netStats.push_back(std::make_unique<DurStatistic>(netmanager_detail::kStatNames[i]));
        _netStats.back()->Init(1, scale);
    }
    _counters.assign(NetStatCountersCount, 0);
    _OsSpecificSetup();
    // Starting comes last because the service thread uses the statistics, the counters and the
    // epoll descriptor as soon as it runs.
    if (start)
        Start();
}

NetManager::~NetManager() {
    Stop();
    // Sockets opened on a reactor that never ran are closed while the reactor is whole.
    if (GetNumSockets() != 0)
        _ClearAll();
    // The epoll descriptor has to outlive the sockets, since closing them still sends
    // EPOLL_CTL_DEL requests to it.
    _OsSpecificCleanup();
    _LogAlways(wstring_format(L"NetManager \"%ls\" destroyed", _name.c_str()));
}

void NetManager::_Log(std::wstring&& text, int level) {
    if (_log)
        _log->LogRecord(std::move(text), level);
}

void NetManager::_LogAlways(std::wstring&& text) {
    if (_log)
        _log->LogRecord(std::move(text));
}

// Failures here are reported but not thrown. Without a pipe the reactor still works, but cannot be
// woken early and reacts when its wait times out. Without an epoll descriptor, Start refuses to
// run.
void NetManager::_OsSpecificSetup() {
    if (netmanager_detail::g_reactorCount.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(netmanager_detail::g_sigusr1Mutex);
        struct sigaction action {};
        action.sa_handler = &SignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &netmanager_detail::g_previousSigusr1);
    }
    int fds[2] = {-1, -1};
    // Both ends must be non-blocking: _DrainPipe reads until the pipe is empty and would hang
    // there otherwise, and a thread that kicks must not be held up by a write.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        _LogAlways(wstring_format(L"%ls Can not create pipe", _name.c_str()));
    } else {
        _pipeRead = fds[0];
        _pipeWrite = fds[1];
    }
    _epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (_epoll < 0) {
        ErrInfo ei(ERR_LOCATION);
        ei.ApiLastError("Can not setup socket epoll engine");
        return;
    }
    if (_pipeRead >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Shares the field that holds the table index for sockets, so the marker must be a value
        // that no table index can reach.
        ev.data.u64 = kPipeMarker;
        if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, _pipeRead, &ev) != 0) {
            ErrInfo ei(ERR_LOCATION);
            ei.ApiLastError("EPOLL_CTL_ADD pipe handling failed");
            ::close(_pipeRead);
            ::close(_pipeWrite);
            // Both ends are marked as absent, so that KickOutOfWaiting skips the write and the
            // cleanup does not close the descriptors a second time.
            _pipeRead = _pipeWrite = -1;
        }
    }
}

void NetManager::_OsSpecificCleanup() {
    if (_epoll >= 0) {
        if (_pipeRead >= 0 && ::epoll_ctl(_epoll, EPOLL_CTL_DEL, _pipeRead, nullptr) != 0) {
            ErrInfo ei(ERR_LOCATION);
            ei.ApiLastError("EPOLL_CTL_DEL pipe handling failed");
        }
        ::close(_epoll);
        _epoll = -1;
    }
    if (_pipeRead >= 0)
        ::close(_pipeRead);
    if (_pipeWrite >= 0)
        ::close(_pipeWrite);
    _pipeRead = _pipeWrite = -1;
    // The subtraction returns the count before it, so 1 means that this was the last reactor and
    // the saved SIGUSR1 action comes back.
    if (netmanager_detail::g_reactorCount.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(netmanager_detail::g_sigusr1Mutex);
        ::sigaction(SIGUSR1, &netmanager_detail::g_previousSigusr1, nullptr);
    }
}

// Succeeds at once when already running and fails only without an epoll descriptor. It can follow
// a Stop: the ring is emptied and both indexes return to 0 while no worker thread exists. Sockets
// created before the start stay in the table and are served.
bool NetManager::Start() {
    if (_started.load())
        return true;
    if (_epoll < 0)
        return false;
    // Jobs left from a previous run are dropped, not run.
    for (auto& job : _jobs)
        job.reset();
    _jobRead.store(0);
    _jobWrite.store(0);
    // Set before the threads are created, because both loops test it first and would end
    // immediately if they saw false.
    _started.store(true);
    _serviceThread = std::thread([this] { _Process(); });
    if (_asyncPostProcessing)
        _postThread = std::thread([this] { _PostProcess(); });
    return _started.load();
}

// Ends both threads and returns when they are gone; by then the service thread has closed the
// sockets through _ClearAll. Does nothing when the reactor is not running, so the destructor can
// call it after an explicit Stop.
void NetManager::Stop() {
    if (!_started.load())
        return;
    // The service thread would be joining itself, so a call from a socket handler is refused and
    // the reactor keeps running.
    if (IsMyThread()) {
        ErrInfo ei(ERR_LOCATION);
        ei.StrError(L"NetManager: Stop() called on the service thread; ignored");
        return;
    }
    _started.store(false);
    KickOutOfWaiting();
    if (_asyncPostProcessing && _postThread.joinable()) {
        {
            // The flag is set under the mutex so that the wake-up cannot fall between the post
            // thread's test of its condition and the start of its wait, which would leave the join
            // below hanging.
            std::lock_guard<std::mutex> lock(_jobMutex);
            _jobsSignalled = true;
        }
        _jobCondition.notify_one();
        _postThread.join();
    }
    if (_serviceThread.joinable())
        _serviceThread.join();
}

// An ID of 0 means that no service thread runs: _Process stores its ID on entry and clears it as
// its last step.
bool NetManager::IsMyThread() const {
    return _serviceThreadId.load() != 0 && _serviceThreadId.load() == os::MyThread::GetCurId();
}

// Puts the new socket in the table but does not touch epoll; that happens in NotifySocketOpened
// once there is a handle. The socket's lock is held while it is added, so the order is socket lock
// first, table lock second. Code that takes them the other way round could deadlock with this.
std::shared_ptr<IUdpSock> NetManager::CreateUdpSock() {
    auto sock = std::make_shared<UdpSock>(*this);
    BaseSock::SockLock lock(sock->GetSockMutex(), BaseSock::kLockReportMs, L"CreateUdpSock");
    if (_logOn)
        _Log(wstring_format(L"%ls: Create UDP socket (%08X)", _name.c_str(), sock->Identity()), 2);
    AddSocketToService(sock);
    return sock;
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSock() {
    std::shared_ptr<TcpSock> sock(new TcpSock(*this));
    BaseSock::SockLock lock(sock->GetSockMutex(), BaseSock::kLockReportMs, L"CreateTcpSock");
    if (_logOn)
        _Log(wstring_format(L"%ls: Create TCP socket (%08X)", _name.c_str(), sock->Identity()), 2);
    AddSocketToService(sock);
    return sock;
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSecureSock() {
    std::shared_ptr<TcpSecureSock> sock(new TcpSecureSock(*this));
    BaseSock::SockLock lock(sock->GetSockMutex(), BaseSock::kLockReportMs, L"CreateTcpSecureSock");
    if (_logOn)
        _Log(wstring_format(L"%ls: Create TCP secure socket (%08X)", _name.c_str(), sock->Identity()), 2);
    AddSocketToService(sock);
    return sock;
}

std::shared_ptr<ITcpListenSock> NetManager::CreateTcpListenSock() {
    std::shared_ptr<TcpListenSock> sock(new TcpListenSock(*this));
    BaseSock::SockLock lock(sock->GetSockMutex(), BaseSock::kLockReportMs, L"CreateTcpListenSock");
    if (_logOn)
        _Log(wstring_format(L"%ls: Create TCP listening socket (%08X)", _name.c_str(), sock->Identity()), 2);
    AddSocketToService(sock);
    return sock;
}

// ---- TLS timers ----

bool NetManager::SetTimerEvent(BaseSock& socket, uint32_t milliseconds) {
    const bool ok = _timers.SetTimerEvent(socket, milliseconds);
    if (_logOn)
        _Log(wstring_format(L"%ls: socket %d (%08X): timer set to %u ms%ls", _name.c_str(),
                            socket.GetSystemHandle(), socket.Identity(), milliseconds, ok ? L"" : L" - failed"),
             4);
    // The service thread may be waiting longer than this timer allows.
    KickOutOfWaiting();
    return ok;
}

bool NetManager::ClearTimerEvent(BaseSock& socket) {
    // No kick is needed here, unlike in SetTimerEvent: without the timer the running wait at worst
    // ends earlier than necessary.
    const bool ok = _timers.ClearTimerEvent(socket);
    if (_logOn && ok)
        _Log(wstring_format(L"%ls: socket %d (%08X): timer cleared", _name.c_str(), socket.GetSystemHandle(),
                            socket.Identity()),
             4);
    return ok;
}

// Disarms the timer before anything else, so that a handshake timeout can no longer fire on a
// connection that is already established.
void NetManager::NotifyHandshakeCompleted(BaseSock& socket) {
    ClearTimerEvent(socket);
    if (_logOn)
        _Log(wstring_format(L"%ls: socket %d (%08X): TLS handshake completed", _name.c_str(),
                            socket.GetSystemHandle(), socket.Identity()),
             2);
}

int NetManager::RunTimers() {
    const int left = _timers.CheckAndRunAll();
    // Results outside 1 to kMaxWaitMs become kMaxWaitMs. The value thus never turns into 0, which
    // would make epoll_wait poll in a busy loop, or into a negative number, which would make it
    // wait without limit.
    return left >= 1 && left <= kMaxWaitMs ? left : kMaxWaitMs;
}

// ---- the socket table ----

uint64_t NetManager::GetNumSockets() const {
    // Taking the lock changes the mutex, hence the cast in a const method. The number of sockets
    // is derived, not stored: 30 slots of which 12 are free mean 18 sockets.
    auto& self = const_cast<NetManager&>(*this);
    LockGuard<DebugMutex<std::recursive_mutex>> lock(self._tableMutex, 5, L"GetNumSockets");
    return _table.size() - _freeSlots;
}

// Counts slots, empty ones included; GetNumSockets gives the number of sockets.
size_t NetManager::GetTableSize() {
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"GetTableSize");
    return _table.size();
}

uint64_t NetManager::GetFreeSlotCount() {
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"GetFreeSlotCount");
    return _freeSlots;
}

uint64_t NetManager::GetLastPlacedIndex() {
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"GetLastPlacedIndex");
    return _lastPlaced;
}

// Gives the socket a slot and records the index in it. That index becomes the epoll user data, so
// it must not change while the socket is registered. A null socket, or one that already has an
// index, is logged and ignored.
void NetManager::AddSocketToService(std::shared_ptr<BaseSock> socket) {
    if (!socket) {
        _LogAlways(wstring_format(L"%ls: Error: Attempt to add <null> socket to service", _name.c_str()));
        return;
    }
    if (socket->GetTableIndex() != BaseSock::kNoTableIndex) {
        _LogAlways(wstring_format(L"%ls: Error: Socket %3d (%08X) alredy added to service as %zu", _name.c_str(),
                                  socket->GetSystemHandle(), socket->Identity(),
                                  static_cast<size_t>(socket->GetTableIndex())));
        return;
    }
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"AddSocketToService");
    size_t size = _table.size();
    // Growing while a reserve is still free means that the search below finds an empty slot, and
    // that the size is not 0 when it is used as a divisor.
    if (_freeSlots <= kTableReserve) {
        const uint64_t used = _freeSlots < size ? size - _freeSlots : 0;
        // Moves to the next multiple of the block above the present size, even when the size is
        // itself a multiple. With a block of 10, a size of 0 gives 10, 10 gives 20 and 25 gives
        // 30. If 8 of 10 slots were used, growth to 20 leaves 12 free.
        const size_t newSize = (size + kTableBlock) / kTableBlock * kTableBlock;
        _table.resize(newSize);
        _freeSlots = newSize - used;
        size = newSize;
        if (_logOn)
            _Log(wstring_format(L"%ls: Socket %d (%08X) : Socket collection expanded: size = %zu; free = %zu",
                                _name.c_str(), socket->GetSystemHandle(), socket->Identity(), size,
                                static_cast<size_t>(_freeSlots)),
                 2);
    }
    // The search starts three slots after the last placement and wraps round: with 10 slots and a
    // last index of 8 it starts at 1. The modulo also brings the start back into range after the
    // table has shrunk below the last index.
    size_t i = (_lastPlaced + 3) % size;
    while (_table[i]) {
        i = (i + 1) % size;
        if (i == _lastPlaced)
            break;
    }
    if (_table[i]) {
        // Cannot happen while the reserve holds; refuse rather than overwrite a socket.
        _LogAlways(wstring_format(L"%ls: Error: Socket %3d (%08X) found no free slot", _name.c_str(),
                                  socket->GetSystemHandle(), socket->Identity()));
        return;
    }
    socket->SetTableIndex(static_cast<uint32_t>(i));
    _table[i] = socket;
    _lastPlaced = i;
    --_freeSlots;
    // The counted load is kept in the socket so that removal can subtract exactly the amount added
    // here.
    socket->SetCountedLoad(socket->GetLoadFactor());
    _loadSum.fetch_add(socket->GetCountedLoad());
    if (_logOn)
        _Log(wstring_format(L"%ls: Socket %d (%08X) : Added to socket collection: index = #%zu; size = %zu; free = %zu",
                            _name.c_str(), socket->GetSystemHandle(), socket->Identity(), i, size,
                            static_cast<size_t>(_freeSlots)),
             2);
}

// Frees the slot and cuts empty slots off the end of the table. A socket that has no slot, or
// whose index belongs to another socket, leaves the table unchanged.
void NetManager::RemoveSocketFromService(BaseSock& socket) {
    std::shared_ptr<BaseSock> kept;
    {
        LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"RemoveSocketFromService");
        const size_t i = socket.GetTableIndex();
        if (i >= _table.size()) {
            // An empty table is the expected case while _ClearAll closes its sockets, because it
            // empties the table beforehand. It is therefore not logged as an error.
            if (!_table.empty())
                _LogAlways(wstring_format(
                    L"%ls: Error: Socket %3d (%08X) is not under service: indx = %zu (attempt to remove)",
                    _name.c_str(), socket.GetSystemHandle(), socket.Identity(), i));
            return;
        }
        // Compares the pointer as well as the index, so that an outdated index cannot evict
        // whichever socket holds that slot now.
        if (_table[i].get() != &socket) {
            _LogAlways(wstring_format(L"%ls: Error: Socket %3d (%08X) contains invalid indx = %zu (attempt to remove)",
                                      _name.c_str(), socket.GetSystemHandle(), socket.Identity(), i));
            return;
        }
        // Takes over the table's reference. If it is the last one, the socket is destroyed at the
        // end of the function and not while the table is locked.
        kept = std::move(_table[i]);
        _table[i].reset();
        socket.SetTableIndex(BaseSock::kNoTableIndex);
        ++_freeSlots;
        // What was added at placement: an Open may have changed the factor since.
        _loadSum.fetch_sub(socket.GetCountedLoad());
        if (_logOn)
            _Log(wstring_format(L"%ls: Socket %d (%08X) : Removed from socket collection: index = #%zu; size = %zu",
                                _name.c_str(), socket.GetSystemHandle(), socket.Identity(), i, _table.size()),
                 2);
        bool shrunk = false;
        // Slots are dropped from the end only, because moving a socket to another slot would
        // invalidate the index that epoll reports for it. The reserve stays: with a reserve of 4,
        // 6 free slots and the last 3 of them at the end, two are removed and 4 remain free.
        while (!_table.empty() && !_table.back() && _freeSlots > kTableReserve) {
            _table.pop_back();
            --_freeSlots;
            shrunk = true;
        }
        if (shrunk && _logOn)
            _Log(wstring_format(L"%ls: Socket %d (%08X) : Socket collection shrinked: size = %zu; free = %zu",
                                _name.c_str(), socket.GetSystemHandle(), socket.Identity(), _table.size(),
                                static_cast<size_t>(_freeSlots)),
                 2);
    }
    // `kept` goes here, outside the table lock.
}

// Empties the pipe, then allows the next kick to write again. A kick that comes between the two
// steps writes no byte, but the service thread is awake by then and looks at send requests, timers
// and suspensions before it waits again.
void NetManager::_DrainPipe() {
    char buf[32];
    while (::read(_pipeRead, buf, sizeof(buf)) > 0) {
    }
    _kickPending.store(0);
}

// Translates a batch of events into sockets; entry k of the output belongs to event k. Wake-ups
// from the pipe, indexes beyond the table and empty slots leave a null entry, which _Dispatch
// skips. The copied references keep the sockets alive while they are handled without the table
// lock.
void NetManager::GetServicedSocketsByEpollEvents(const epoll_event* events, int count,
                                                 std::vector<std::shared_ptr<BaseSock>>& out) {
    out.clear();
    out.resize(static_cast<size_t>(count));
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"GetServicedSocketsByEpollEvents");
    for (int k = 0; k < count; ++k) {
        const uint64_t d = events[k].data.u64;
        if (d == kPipeMarker) {
            if ((events[k].events & (EPOLLIN | EPOLLRDNORM)) != 0 && _pipeRead >= 0)
                _DrainPipe();
        } else if (d < _table.size()) {
            out[static_cast<size_t>(k)] = _table[d];
        }
    }
}

void NetManager::GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out) {
    out.clear();
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"GetAllServicedSockets");
    for (const auto& slot : _table)
        if (slot)
            out.push_back(slot);
}

std::shared_ptr<BaseSock> NetManager::GetServicedSocket(unsigned long index) {
    LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"GetServicedSocket");
    if (index >= _table.size())
        return nullptr;
    return _table[index];
}

// ---- registration ----

bool NetManager::NotifySocketOpened(BaseSock& socket) {
    return InstallSocketEventHandling(socket);
}

// Makes the handle non-blocking and then adds it to epoll. The order matters: once it is
// registered, the service thread may work on it, and a blocking call there would stall the other
// sockets.
bool NetManager::InstallSocketEventHandling(BaseSock& socket) {
    if (_logOn)
        _Log(wstring_format(L"%ls: Socket %d (%08X) : Install event handling (EPOLL/Linux)", _name.c_str(),
                            socket.GetSystemHandle(), socket.Identity()),
             2);
    BaseSock::SockLock lock(socket.GetSockMutex(), BaseSock::kLockReportMs, L"InstallSocketEventHandling");
    if (!socket.IsHandleValid()) {
        ErrInfo ei(ERR_LOCATION);
        ei.StrError("NetManager::SetSocketNonBlockingMode() failure; socket invalid?");
        return false;
    }
    if (socket.GetTableIndex() == BaseSock::kNoTableIndex) {
        // Its events could not be mapped back to it and would be reported without end.
        ErrInfo ei(ERR_LOCATION);
        ei.StrError(wstring_format(L"%ls: Socket %d (%08X) is in no socket table; a closed socket is not opened again",
                                   _name.c_str(), socket.GetSystemHandle(), socket.Identity()));
        return false;
    }
    {
        ErrInfo ei = SetNonBlockingMode(socket.GetSystemHandle());
        if (!ei.IsOk())
            return false;
    }
    // Write watching starts switched on, since the end of a non-blocking connect shows up as
    // writability. _WriteWatchingFollowUp turns it off when there is nothing to send.
    return InvokeEpollCtl(socket, false, true);
}

void NetManager::UninstallSocketEventHandling(BaseSock& socket) {
    BaseSock::SockLock lock(socket.GetSockMutex(), BaseSock::kLockReportMs, L"UninstallSocketEventHandling");
    if (!socket.IsHandleValid())
        return;
    _InvokeEpollRequest(socket, EpollRequest{EPOLL_CTL_DEL, 0, socket.GetTableIndex()}, 0);
}

// Translates the socket's FD_* interests into epoll bits and adds or modifies the registration.
// FD_READ and FD_WRITE with write set to false give EPOLLIN alone; with write set to true they
// give EPOLLIN and EPOLLOUT. EPOLLET is not requested, so a condition is reported again for as
// long as it lasts.
bool NetManager::InvokeEpollCtl(BaseSock& socket, bool modify, bool write) {
    if (!socket.IsHandleValid())
        return false;
    // Stored even for a suspended socket, so that the resumption can register the same write
    // interest again.
    socket.SetWriteWatching(write);
    unsigned int mask = socket.GetHandlerEventMask();
    if (!write)
        mask &= ~static_cast<unsigned int>(FD_WRITE);
    uint32_t bits = 0;
    // A suspended socket stays registered with no requested events, which lets the resumption use
    // EPOLL_CTL_MOD. The kernel reports EPOLLERR and EPOLLHUP even then.
    if (socket.IsEventsSuspended())
        mask = 0;
    if ((mask & (FD_ACCEPT | FD_READ)) != 0)
        bits |= EPOLLIN;
    if ((mask & (FD_WRITE | FD_CONNECT)) != 0)
        bits |= EPOLLOUT;
    if ((mask & FD_CLOSE) != 0)
        bits |= EPOLLRDHUP | EPOLLHUP;
    if ((mask & FD_OOB) != 0)
        bits |= EPOLLPRI;
    return _InvokeEpollRequest(socket, EpollRequest{modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, bits, socket.GetTableIndex()},
                               mask);
}

// The single place where socket registrations reach epoll_ctl. With detailed logging off, a failed
// removal returns false silently, while a failed add or modify is still reported as an error.
bool NetManager::_InvokeEpollRequest(BaseSock& socket, const EpollRequest& request, unsigned int handlerMask) {
    const int fd = socket.GetSystemHandle();
    if (fd == -1)
        return false;
    epoll_event ev{};
    ev.events = request.Events;
    ev.data.u64 = request.Data;
    const bool ok = ::epoll_ctl(_epoll, request.Op, fd, request.Op == EPOLL_CTL_DEL ? nullptr : &ev) == 0;
    // Saved immediately, because building the log text below may overwrite errno.
    const int code = errno;
    if (ok && !_logOn)
        return true;
    if (!ok && !_logOn && request.Op == EPOLL_CTL_DEL)
        return false;
    std::wstring text = wstring_format(L"%ls: Socket %3d (%08X): epoll_ctl() %ls: Mask = %08X (%08X%ls) Op = %ls",
                                       _name.c_str(), fd, socket.Identity(), ok ? L"OK" : L"FAILURE", request.Events,
                                       handlerMask, EpollMaskToStr(request.Events).c_str(),
                                       netmanager_detail::OpName(request.Op));
    if (ok) {
        _Log(std::move(text), 4);
    } else {
        ErrInfo ei(ERR_LOCATION);
        ei.ApiError(static_cast<uint32_t>(code), std::move(text));
    }
    return ok;
}

// Removal from epoll comes before the slot is released. In the opposite order a new socket could
// take the slot while epoll still reports events of the old handle under that index.
void NetManager::NotifySocketClosed(BaseSock& socket) {
    ClearTimerEvent(socket);
    UninstallSocketEventHandling(socket);
    RemoveSocketFromService(socket);
}

// Counts the request before the kick, so that the woken service thread finds a non-zero count. The
// socket itself is not recorded: _ProcessReadyToSend searches the table for sockets with something
// to send.
void NetManager::NotifyPacketsReadyToSend(BaseSock&) {
    _readyToSendRequests.fetch_add(1);
    KickOutOfWaiting();
}

// Starts watching for writability after a send could not proceed, so that epoll tells when there
// is room again. The test saves a system call when the socket is already watched.
void NetManager::NotifySendBlock(BaseSock& socket) {
    if (!socket.IsWriteWatching())
        InvokeEpollCtl(socket, true, true);
}

// Registers the socket's current event mask again while keeping its write interest as it is, for
// use after the mask has changed.
void NetManager::RefreshSocketEvents(BaseSock& socket) {
    InvokeEpollCtl(socket, true, socket.IsWriteWatching());
}

void NetManager::ClearSocketWriteWatching(BaseSock& socket) {
    if (socket.IsWriteWatching())
        InvokeEpollCtl(socket, true, false);
}

void NetManager::KickOutOfWaiting() {
    if (_logOn)
        _Log(wstring_format(L"%ls: KickOutOfWaiting", _name.c_str()), 0);
    // A send queued before Start also kicks, so the first cycle serves it at once.
    if (IsMyThread() || _pipeWrite < 0)
        return;
    // Only the first kick since the last drain writes a byte. However many threads kick, one byte
    // is enough to end the wait, and the pipe does not fill up.
    if (_kickPending.fetch_add(1) == 0) {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(_pipeWrite, &byte, 1);
    }
}

// Silences a socket for the given time by registering it without events, and leaves the resumption
// to the service thread. The socket lock is released before the suspension list is locked, so the
// two are never held together here or in _ResumeDueSockets.
void NetManager::SuspendSocketEvents(BaseSock& socket, uint32_t milliseconds) {
    {
        BaseSock::SockLock lock(socket.GetSockMutex(), BaseSock::kLockReportMs, L"SuspendSocketEvents");
        if (!socket.IsHandleValid() || socket.GetTableIndex() == BaseSock::kNoTableIndex)
            return;
        socket.SetEventsSuspended(true);
        InvokeEpollCtl(socket, true, socket.IsWriteWatching());
    }
    std::weak_ptr<BaseSock> weak;
    try {
        weak = socket.SharedFromThis();
    } catch (const std::bad_weak_ptr&) {
        return;  // not owned by a shared pointer: nothing could resume it
    }
    {
        std::lock_guard<std::mutex> lock(_suspendMutex);
        // Holds a weak reference, so a pending suspension does not prolong the life of a socket
        // that its owners have released. The deadline is in clock ticks, the unit that
        // _ResumeDueSockets compares.
        _suspended.push_back(Suspension{std::move(weak), hrt::GetClock() + hrt::GetClockTicksByMillisecs(milliseconds)});
    }
    KickOutOfWaiting();  // the wait must end in time for the resumption
}

// Resumes the sockets whose time is up and returns how many milliseconds the next wait may last,
// at most kMaxWaitMs. Due sockets are gathered under the list's mutex and resumed after it is
// released, since that needs each socket's own lock.
int NetManager::_ResumeDueSockets() {
    std::vector<std::shared_ptr<BaseSock>> due;
    int nextMs = kMaxWaitMs;
    {
        std::lock_guard<std::mutex> lock(_suspendMutex);
        if (_suspended.empty())
            return kMaxWaitMs;
        const uint64_t now = hrt::GetClock();
        for (size_t i = 0; i < _suspended.size();) {
            if (_suspended[i].Until <= now) {
                if (auto socket = _suspended[i].Socket.lock())
                    due.push_back(std::move(socket));
                // Fills the gap with the last entry instead of shifting the rest. The index stays
                // where it is, because the entry moved in has not been examined yet.
                _suspended[i] = std::move(_suspended.back());
                _suspended.pop_back();
                continue;
            }
            // The extra millisecond keeps the result at 1 or more. A remainder that converts to 0
            // would otherwise make epoll_wait return at once, again and again, until the deadline.
            const uint64_t leftMs = hrt::GetMillisecsByClockTicks(_suspended[i].Until - now) + 1;
            nextMs = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(nextMs), leftMs));
            ++i;
        }
    }
    for (auto& socket : due) {
        BaseSock::SockLock lock(socket->GetSockMutex(), BaseSock::kLockReportMs, L"ResumeSocketEvents");
        socket->SetEventsSuspended(false);
        // The socket may have been closed while it was suspended; it then has no registration left
        // to modify.
        if (socket->IsHandleValid() && socket->GetTableIndex() != BaseSock::kNoTableIndex)
            InvokeEpollCtl(*socket, true, socket->IsWriteWatching());
    }
    return nextMs;
}

// ---- the service thread ----

void NetManager::_Process() {
    _serviceThreadId.store(os::MyThread::GetCurId());
    _Log(wstring_format(L"NetManager \"%ls\" started; service thread ID=%lld", _name.c_str(),
                        static_cast<long long>(_serviceThreadId.load())),
         1);
    // Without the right to use realtime scheduling this fails. The error is reported and the
    // thread carries on at normal priority.
    if (const int64_t rc = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, -10); rc != 0) {
        ErrInfo ei(ERR_LOCATION);
        ei.ApiError(static_cast<uint32_t>(rc), "Can not set realtime priority");
    }
    std::vector<std::shared_ptr<BaseSock>> sockets;
    std::vector<std::shared_ptr<BaseSock>> scratch;
    epoll_event events[kMaxEvents];
    uint64_t lastWaitEnd = hrt::GetClock();
    uint64_t prevProcStart = lastWaitEnd;
    uint32_t logSuppression = 0;

    while (_started.load()) {
        if (_logOn)
            _Log(wstring_format(L"%ls: Wait for socket events: serviced == %u sockets", _name.c_str(),
                                static_cast<unsigned>(GetTableSize())),
                 5);
        // Both steps run before each wait, and the shorter of their limits applies: 40 ms until a
        // resumption and 15 ms until a timer give a wait of 15 ms.
        const int timeoutMs = std::min(_ResumeDueSockets(), RunTimers());
        uint64_t waitStart = 0;
        if (_statOn) {
            waitStart = hrt::GetClock();
            // "Total" covers the time from the end of the previous wait to this point, which is
            // the work of the last turn plus the resumptions and timers just run. The wait itself
            // is measured separately.
            NotifyStatistics(Total, lastWaitEnd, waitStart);
            LogStatistics();
            prevProcStart = lastWaitEnd;
        }
        int count = ::epoll_wait(_epoll, events, kMaxEvents, timeoutMs);
        if (count < 0) {
            // An interrupting signal is no error; the turn simply continues with no events.
            if (errno != EINTR) {
                ErrInfo ei(ERR_LOCATION);
                ei.ApiLastError("NetManager: epoll_wait() failure");
            }
            count = 0;
        }
        if (_statOn) {
            lastWaitEnd = hrt::GetClock();
            NotifyStatistics(Wait, waitStart, lastWaitEnd);
            if (_logOn)
                _Log(wstring_format(L"%ls: Wait for socket events: serviced == %u sockets; num events = %d; just.wait "
                                    L"= %llu mcs; prev.proc = %llu mcs",
                                    _name.c_str(), static_cast<unsigned>(GetTableSize()), count,
                                    static_cast<unsigned long long>((lastWaitEnd - waitStart) / 1000),
                                    static_cast<unsigned long long>((waitStart - prevProcStart) / 1000)),
                     3);
        }
        if (!_started.load())
            break;
        if (count == 0) {
            if (_logOn)
                _LogAlways(wstring_format(L"%ls: epoll_wait() has returned %d -- continue (no events to handle)",
                                          _name.c_str(), count));
            // A wait can also end by timeout while sends are queued, for example when there is no
            // pipe to wake the thread. They are served here, since the rest of the turn is
            // skipped.
            if (_readyToSendRequests.load() != 0) {
                GetServicedSocketsByEpollEvents(events, 0, sockets);
                _ProcessReadyToSend(scratch);
            }
            continue;
        }
        GetServicedSocketsByEpollEvents(events, count, sockets);
        for (size_t i = 0; i < static_cast<size_t>(count); ++i)
            _Dispatch(i, events[i], sockets[i], logSuppression);
        // Runs after the dispatch so that data queued by the handlers of this batch goes out
        // before the next wait.
        _ProcessReadyToSend(scratch);
    }
    _ClearAll();
    _Log(wstring_format(L"NetManager \"%ls\" ended", _name.c_str()), 1);
    sockets.clear();
    scratch.clear();
    // Cleared after the cleanup, so that calls made while sockets are being closed are still
    // recognised as coming from the service thread and do not write to the pipe.
    _serviceThreadId.store(0);
}

// Turns one epoll event into FD_* flags and hands them to the socket. The reference is moved out
// of the batch, so the socket can be released as soon as its event is done.
void NetManager::_Dispatch(size_t index, const epoll_event& event, std::shared_ptr<BaseSock>& entry,
                           uint32_t& logSuppression) {
    if (event.data.u64 == kPipeMarker)
        return;
    std::shared_ptr<BaseSock> socket = std::move(entry);
    const uint32_t e = event.events;
    if (!socket) {
        if (_logOn)
            _LogAlways(wstring_format(L"%ls: epoll_wait() has returned an event with bad socket pointer: indx = %zu",
                                      _name.c_str(), static_cast<size_t>(event.data.u64)));
        return;
    }
    // An earlier handler in the same batch may have closed this socket; the batch still holds a
    // reference to it, but there is no handle left to work on.
    if (!socket->IsHandleValid()) {
        _LogAlways(wstring_format(L"%ls: Socket %3d (%08X): Event[%u] = -- (%08X%ls) for INVALID_SOCKET handle",
                                  _name.c_str(), -1, socket->Identity(), static_cast<unsigned>(index), e,
                                  EpollMaskToStr(e).c_str()));
        return;
    }
    unsigned int m = 0;
    if ((e & (EPOLLIN | EPOLLRDNORM)) != 0) {
        m |= FD_READ;
        // Data and a hang-up can arrive together. Passing both flags lets the socket read what is
        // left before it deals with the close.
        if ((e & (EPOLLHUP | EPOLLRDHUP)) != 0)
            m |= FD_CLOSE;
    } else if ((e & (EPOLLHUP | EPOLLRDHUP)) != 0) {
        m |= FD_CLOSE;
    }
    if ((e & (EPOLLOUT | EPOLLWRNORM)) != 0)
        m |= FD_WRITE;
    if ((e & (EPOLLRDBAND | EPOLLWRBAND)) != 0)
        m |= FD_OOB;
    if ((e & EPOLLERR) != 0)
        m |= SOCK_ERR;
    // On a listening socket, readability means that a connection is waiting, so the accept flag is
    // added to the read flag.
    if ((m & FD_READ) != 0 && socket->GetType() == SockTypeListen)
        m |= FD_ACCEPT;
    const bool rts = socket->IsReadyToSend();
    // Lets a socket with queued data send it in the same call, without waiting for
    // _ProcessReadyToSend.
    if (rts)
        m |= IDLE;

    const bool connecting = socket->IsConnectInProgress();
    // A pending connect becomes writable both on success and on failure, so SO_ERROR has to tell
    // which it was. The same query finds the cause of an EPOLLERR on any other socket.
    if (((m & FD_WRITE) != 0 && connecting) || (m & SOCK_ERR) != 0) {
        BaseSock::SockLock lock(socket->GetSockMutex(), BaseSock::kLockReportMs, L"ConnectCheck");
        const int fd = socket->GetSystemHandle();
        if (fd == -1)
            return;
        int error = 0;
        socklen_t len = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
        if (_logOn)
            _LogAlways(wstring_format(
                L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  connect completed: result = %ls", _name.c_str(),
                fd, socket->Identity(), static_cast<unsigned>(index), m & ~static_cast<unsigned int>(SOCK_ERR), e,
                EpollMaskToStr(e).c_str(), os::SystemErrCodeTextW(error).c_str()));
        // A real error goes to OnError and ends the handling: the other flags of this event are
        // not delivered.
        if (error != 0) {
            ErrInfo ei(ERR_LOCATION);
            ei.ApiError(static_cast<uint32_t>(error),
                        connecting ? "NetManager: non-blocking connect() failure" : "NetManager: error on socket");
            ei.Silent();
            socket->OnError(ei);
            return;
        }
        // Replaces all collected flags, so the socket learns of its connection before it sees
        // reads or writes. Nothing is lost, as epoll reports readiness again while it lasts. An
        // EPOLLOUT during a connect with error 0 thus arrives as FD_CONNECT alone.
        if (connecting)
            m = FD_CONNECT;
    }
    // SOCK_ERR serves only the check above and is not an event for the handler. If nothing else
    // was set, the handler is not called.
    m &= ~static_cast<unsigned int>(SOCK_ERR);
    bool handled = false;
    if (m != 0)
        handled = socket->HandleSocketEvents(m);
    if (_logOn) {
        bool write = true;
        // In an unbroken run of plain read events only the first is logged, to keep busy traffic
        // from flooding the log. The counter is shared by all sockets of the reactor, and any
        // other event resets it.
        if (m == FD_READ) {
            if (logSuppression != 0) {
                ++logSuppression;
                write = false;
            } else {
                logSuppression = 1;
            }
        } else {
            logSuppression = 0;
        }
        if (write)
            _Log(wstring_format(L"%ls: Socket %3d (%08X): Events[%u] = %08X (%08X%ls)  Handled = %u  RTS = %d",
                                _name.c_str(), socket->GetSystemHandle(), socket->Identity(),
                                static_cast<unsigned>(index), m, e, EpollMaskToStr(e).c_str(),
                                static_cast<unsigned>(handled), rts ? 1 : 0),
                 4);
    }
    _WriteWatchingFollowUp(*socket);
}

// Stops watching for writability once the connect is over and nothing is queued. An idle socket is
// nearly always writable, so epoll_wait would otherwise return immediately each time and the
// thread would spin.
void NetManager::_WriteWatchingFollowUp(BaseSock& socket) {
    if (socket.IsWriteWatching() && !socket.IsConnectInProgress() && !socket.IsReadyToSend()) {
        BaseSock::SockLock lock(socket.GetSockMutex(), BaseSock::kLockReportMs, L"WriteWatching");
        // Tested again under the lock, because the handler or another thread may have closed the
        // socket in the meantime.
        if (socket.IsHandleValid())
            InvokeEpollCtl(socket, true, false);
    }
}

// Serves all sockets with queued data after one or more requests. They are collected under the
// table lock and handled after its release, so that handlers can add or remove sockets meanwhile.
void NetManager::_ProcessReadyToSend(std::vector<std::shared_ptr<BaseSock>>& scratch) {
    if (_readyToSendRequests.load() == 0)
        return;
    // Reset before the table is scanned. A request that arrives during the scan raises the count
    // again and leads to another pass; a reset afterwards could erase it.
    _readyToSendRequests.store(0);
    scratch.clear();
    {
        LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"ProcessReadyToSend");
        for (const auto& slot : _table)
            if (slot && slot->IsReadyToSend())
                scratch.push_back(slot);
    }
    for (auto& socket : scratch) {
        socket->HandleSocketEvents(IDLE);
        _WriteWatchingFollowUp(*socket);
    }
    scratch.clear();
}

// Empties the table first and closes the sockets afterwards, outside the lock. Since their indexes
// are already cleared and the table is empty, a removal request made during closing returns
// without effect. Runs at the end of the service thread, or in the destructor for a reactor that
// was never started.
void NetManager::_ClearAll() {
    _Log(wstring_format(L"NetManager \"%ls\" proceed to stop and cleanup", _name.c_str()), 1);
    std::vector<std::shared_ptr<BaseSock>> all;
    {
        LockGuard<DebugMutex<std::recursive_mutex>> lock(_tableMutex, 5, L"ClearAll");
        for (auto& slot : _table)
            if (slot) {
                slot->SetTableIndex(BaseSock::kNoTableIndex);
                all.push_back(std::move(slot));
            }
        _table.clear();
        _lastPlaced = 0;
        _freeSlots = 0;
        _loadSum.store(0);
    }
    for (auto& socket : all)
        socket->Close();
    // Closed sockets' timers are disarmed; this drops them and the references they hold.
    _timers.CheckAndRunAll();
}

// ---- post-processing and statistics ----

void NetManager::NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) {
    if (!job)
        return;
    // One slot stays unused so that equal indexes can mean an empty ring. With 8 slots, read index
    // 0 and write index 7, the next index is 0 and the ring counts as full with 7 jobs. The write
    // index is advanced without a lock, so one thread at a time may add jobs.
    uint64_t next = (_jobWrite.load() + 1) % kJobRingSize;
    while (next == _jobRead.load()) {
        // With the ring full, a UDP job is dropped, as datagrams may be lost anyway. Other jobs
        // wait for a free slot, because a gap would damage a stream; a stopping reactor ends that
        // wait, so Stop does not hang on it.
        if (!_started.load() || job->JobKind == SockTypeUdp)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    // The job goes into its slot before the new index is published, since the post thread may take
    // it the moment the index changes.
    _jobs[_jobWrite.load()] = std::move(job);
    _jobWrite.store(next);
    std::lock_guard<std::mutex> lock(_jobMutex);
    // One notification is enough until the post thread clears the flag, so a burst of jobs does
    // not signal the condition each time.
    if (!_jobsSignalled) {
        _jobsSignalled = true;
        _jobCondition.notify_one();
    }
}

// Body of the post-processing thread: sleeps until signalled, then runs queued jobs in order until
// the ring is empty. Slow callbacks therefore delay one another but not the service thread, unless
// the ring fills up.
void NetManager::_PostProcess() {
    _Log(wstring_format(L"NetManager \"%ls\" post processing thread started", _name.c_str()), 1);
    if (const int64_t rc = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, 0); rc != 0) {
        ErrInfo ei(ERR_LOCATION);
        ei.ApiError(static_cast<uint32_t>(rc), "Can not set realtime priority");
    }
    while (_started.load()) {
        {
            std::unique_lock<std::mutex> lock(_jobMutex);
            // The ring is tested as well as the flag, so a job whose signal was consumed in an
            // earlier round is still noticed. The stop flag lets Stop end the wait.
            _jobCondition.wait(lock, [this] {
                return _jobsSignalled || _jobRead.load() != _jobWrite.load() || !_started.load();
            });
            _jobsSignalled = false;
        }
        while (_jobRead.load() != _jobWrite.load()) {
            const uint64_t r = _jobRead.load();
            // The slot is emptied before the read index moves on, because the producer may refill
            // it from then on. The job is held locally while it runs, so its slot is already
            // available.
            std::shared_ptr<ICallbackJob> job = std::move(_jobs[r]);
            _jobRead.store((r + 1) % kJobRingSize);
            if (!job)
                break;
            if (!_started.load())
                break;  // jobs still queued are released with the ring, never run
            const uint64_t start = hrt::GetClock();
            job->Run();
            if (job->JobKind == SockTypeTcp)
                NotifyStatistics(TcpRecvCallback, start, hrt::GetClock());
            else if (job->JobKind == SockTypeUdp)
                NotifyStatistics(UdpRecvCallback, start, hrt::GetClock());
        }
    }
    _Log(wstring_format(L"NetManager \"%ls\" post processing thread ended", _name.c_str()), 1);
}

// Adds one measured span; start and end are clock ticks, which the scale given to Init converts.
// The mutex is needed because the service thread and the post thread both report here.
void NetManager::NotifyStatistics(NetStats which, uint64_t start, uint64_t end) {
    if (!_statOn || which >= NetStatCount)
        return;
    std::lock_guard<std::mutex> lock(_statMutex);
    _netStats[which]->AddStep(static_cast<int64_t>(start), static_cast<int64_t>(end));
}

void NetManager::NotifyStatCounter(NetStatCounters which, uint64_t value) {
    if (!_statOn || which >= NetStatCountersCount)
        return;
    std::lock_guard<std::mutex> lock(_statMutex);
    _counters[which] += value;
}

// Called before each wait, but writes only when the period kept by _minute has passed. The report
// holds the I/O counters on one line and then a line for each duration that has steps.
void NetManager::LogStatistics() {
    if (!_statOn)
        return;
    // Fetched before the statistics mutex is taken, so that the table lock is never requested
    // while that mutex is held.
    const uint64_t sockets = GetNumSockets();
    std::wstring text;
    {
        std::lock_guard<std::mutex> lock(_statMutex);
        if (!_minute.CheckMinue())
            return;
        text = _statPrefix + L"IoStat: Sockets=" + std::to_wstring(sockets);
        // Counters at zero are left out, so a quiet reactor produces a short line.
        for (uint32_t i = 0; i < NetStatCountersCount; ++i)
            if (_counters[i] != 0)
                text += netmanager_detail::kCounterKeys[i] + std::to_wstring(_counters[i]);
        for (auto& stat : _netStats) {
            if (stat->ReadStatData().Steps == 0)
                continue;
            if (_log)
                text += _log->NewLine;
            text += _statPrefix + stat->StatDataToString();
        }
        // Starting again from zero makes each report show the traffic since the previous one and
        // not a running total.
        _counters.assign(NetStatCountersCount, 0);
    }
    // Written after the mutex is released, so slow log output does not hold up threads that report
    // statistics.
    _LogAlways(std::move(text));
}

}  // namespace Network
