#pragma once

// The socket reactor behind INetManager (implementation header: owners use
// network/INetManager.h, sockets network/INetManagerImpl.h).
//
// One service thread waits on one level-triggered epoll set. Each socket is registered under
// its slot in the socket table, so a readiness report leads straight to the socket. Other
// threads never touch the wait: they queue data on a socket and kick the service thread through
// a pipe. The service thread never calls into a socket while it holds the table lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/INetManagerImpl.h"
#include "network/TlsTimerManagerImpl.h"
#include "os/DebugMutex.h"
#include "stats/MinuteDetector.h"

class DurStatistic;
class ErrInfo;
class IDebugLog;
struct epoll_event;

namespace Network {

class BaseSock;

class NetManager : public INetManagerImpl {
public:
    // Free slots the table keeps in reserve, and the block it grows by.
    static constexpr uint64_t kTableReserve = 43;
    static constexpr uint64_t kTableBlock = 128;
    static constexpr size_t kJobRingSize = 8193;
    static constexpr int kMaxEvents = 512;
    static constexpr int kMaxWaitMs = 1000;

    // `clock` drives the minute of the statistics record (tests pass their own).
    NetManager(const wchar_t* name, bool start, bool asyncPostProcessing,
               WallClockSeconds clock = &SystemWallClockSeconds);
    ~NetManager() override;
    NetManager(const NetManager&) = delete;
    NetManager& operator=(const NetManager&) = delete;

    // INetManager
    bool Start() override;
    void Stop() override;
    bool IsStarted() const override { return _started.load(); }
    std::shared_ptr<IUdpSock> CreateUdpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSecureSock() override;
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
    bool IsLogOn() const override { return _logOn; }
    uint64_t GetNumSockets() const override;
    uint64_t GetLoadFactor() const override { return _loadSum.load(); }

    // INetManagerImpl
    const std::wstring& Name() const override { return _name; }
    bool LogIsOn() const override { return _logOn; }
    void AddSocketToService(std::shared_ptr<BaseSock> socket) override;
    bool NotifySocketOpened(BaseSock& socket) override;
    void NotifySocketClosed(BaseSock& socket) override;
    void NotifySocketConnected(BaseSock&) override {}
    void NotifyPacketsReadyToSend(BaseSock& socket) override;
    void NotifySendBlock(BaseSock& socket) override;
    void RefreshSocketEvents(BaseSock& socket) override;
    void KickOutOfWaiting() override;
    void SuspendSocketEvents(BaseSock& socket, uint32_t milliseconds) override;
    void NotifyStatistics(NetStats which, uint64_t start, uint64_t end) override;
    void NotifyStatCounter(NetStatCounters which, uint64_t value) override;
    void NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) override;
    bool IsAsyncPostProcessing() const override { return _asyncPostProcessing; }
    void NotifyHandshakeCompleted(BaseSock& socket) override;
    INetManagerMulti* GetParentMultiManager() const override { return _parent.load(); }
    void SetParentMultiManager(INetManagerMulti* parent) override { _parent.store(parent); }

    // ITLSTimerManager
    bool SetTimerEvent(BaseSock& socket, uint32_t milliseconds) override;
    bool ClearTimerEvent(BaseSock& socket) override;
    // Runs the expired per-socket timers (the service thread does so every turn); the wait
    // they allow in milliseconds, 1 to kMaxWaitMs.
    int RunTimers();
    size_t GetTimerCount() { return _timers.Size(); }

    // The socket table.
    void RemoveSocketFromService(BaseSock& socket);
    void GetServicedSocketsByEpollEvents(const epoll_event* events, int count,
                                         std::vector<std::shared_ptr<BaseSock>>& out);
    void GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out);
    std::shared_ptr<BaseSock> GetServicedSocket(unsigned long index);
    // Slots (free or not), free slots and the slot of the latest placement.
    size_t GetTableSize();
    uint64_t GetFreeSlotCount();
    uint64_t GetLastPlacedIndex();

    // Event registration.
    bool InstallSocketEventHandling(BaseSock& socket);
    void UninstallSocketEventHandling(BaseSock& socket);
    bool InvokeEpollCtl(BaseSock& socket, bool modify, bool write);
    void SetupSocketWriteWatching(BaseSock& socket) { NotifySendBlock(socket); }
    void ClearSocketWriteWatching(BaseSock& socket);

    // The minute statistics record (the service thread calls it every cycle).
    void LogStatistics();
    bool IsStatisticsOn() const { return _statOn; }
    bool IsMyThread() const;
    bool IsServiceThread() const override { return IsMyThread(); }
    bool IsOsSetupOk() const { return _epoll >= 0; }

private:
    struct EpollRequest {
        int Op;
        uint32_t Events;
        uint64_t Data;
    };

    void _Process();
    void _PostProcess();
    void _Dispatch(size_t index, const epoll_event& event, std::shared_ptr<BaseSock>& socket,
                   uint32_t& logSuppression);
    void _ProcessReadyToSend(std::vector<std::shared_ptr<BaseSock>>& scratch);
    void _WriteWatchingFollowUp(BaseSock& socket);
    void _ClearAll();
    // Watches again the suspended sockets whose time is up; the milliseconds to the next one,
    // or kMaxWaitMs when none waits.
    int _ResumeDueSockets();
    bool _InvokeEpollRequest(BaseSock& socket, const EpollRequest& request, unsigned int handlerMask);
    void _DrainPipe();
    void _OsSpecificSetup();
    void _OsSpecificCleanup();
    void _Log(std::wstring&& text, int level);
    void _LogAlways(std::wstring&& text);

    std::shared_ptr<IDebugLog> _log;
    bool _statOn = true;
    bool _logOn = false;
    std::thread _serviceThread;
    std::thread _postThread;

    // Post-processing: a single-producer (service thread), single-consumer ring.
    std::vector<std::shared_ptr<ICallbackJob>> _jobs;
    std::atomic<uint64_t> _jobRead{0};
    std::atomic<uint64_t> _jobWrite{0};
    const bool _asyncPostProcessing;
    std::mutex _jobMutex;
    std::condition_variable _jobCondition;
    bool _jobsSignalled = false;

    const std::wstring _name;
    std::atomic<bool> _started{false};

    std::vector<std::unique_ptr<DurStatistic>> _netStats;
    std::vector<uint64_t> _counters;
    std::mutex _statMutex;
    MinuteDetector _minute;
    const std::wstring _statPrefix;

    std::atomic<uint32_t> _readyToSendRequests{0};
    int _pipeRead = -1;
    int _pipeWrite = -1;
    std::atomic<uint32_t> _kickPending{0};
    int _epoll = -1;
    static constexpr uint64_t kPipeMarker = ~uint64_t(0);
    std::atomic<int64_t> _serviceThreadId{0};

    DebugMutex<std::recursive_mutex> _tableMutex{L"NetManager::ServicedSocketsMutex"};
    std::vector<std::shared_ptr<BaseSock>> _table;
    uint64_t _lastPlaced = 0;
    uint64_t _freeSlots = 0;
    std::atomic<uint64_t> _loadSum{0};

    struct Suspension {
        std::weak_ptr<BaseSock> Socket;
        uint64_t Until;  // monotonic clock
    };
    std::mutex _suspendMutex;
    TlsTimerManagerImpl _timers;
    std::atomic<INetManagerMulti*> _parent{nullptr};
    std::vector<Suspension> _suspended;
};

// Makes fd non-blocking.
ErrInfo SetNonBlockingMode(int fd);
// ":EPOLLIN:EPOLLOUT..." for the set bits, for log texts.
std::wstring EpollMaskToStr(unsigned int mask);
void SignalHandler(int);
bool InitWinSocks();

}  // namespace Network
