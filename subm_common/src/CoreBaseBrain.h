#pragma once

// The base of the service object. Its one event queue has one worker, the brain queue thread,
// and all control work of the service is serialised on it: every event handler, every
// marshalled function, every key-storage call made through the storage proxy.
//
// Threading rules of everything built on a brain:
//   - on the brain queue thread, FireSyncEvent, DoVoidFuncSync and (un)registering handlers run
//     in place; FireAsyncEvent and DoVoidFuncAsync queue behind what is queued;
//   - from another thread while the queue runs, the synchronous calls post a function event
//     (110001) and block until the brain thread has run it (at most 1000 s on the monotonic
//     clock; an exception it throws is raised again in the caller);
//   - while the brain has no queue thread (before Start, after Stop) the synchronous calls run
//     on the caller's thread; asynchronous events wait for the next Start, and are dropped
//     after Stop.
// Handlers and asynchronously marshalled functions must not throw. Work posted to the brain
// must not wait for a thread that is itself blocked in a synchronous call to the brain.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrainInfo.h"
#include "CoreController.h"
#include "EventSender.h"
#include "SyncEvent.h"
#include "errors/ErrInfo.h"
#include "redundancy/RedundancyConfig.h"

class DurStatistic;
class IDebugLog;
class IHardwareComputation;
class StatisticCollector;

namespace cmn {
class SimpleTimerCb;
}
namespace metrics {
class Registry;
}
namespace Storage {
class IKeyStorage;
class IKeyStorageFiler;
struct SyncOutcome;
class KeyStorageLogger;
}  // namespace Storage
namespace Sync {
class IEventQueue;
}

namespace Core {

class BaseController;
class NetController;
struct NetControllerOptions;
class WatchDog;

// Record types never synchronised with the peer server.
extern const std::set<std::wstring> Def_ItemsExcludedFronRedundancySync;

// What a derived brain may supply to report the links to the peer server.
class IRedundancyLinkProvider {
public:
    virtual ~IRedundancyLinkProvider() = default;
    virtual uint32_t GetMainLinkState() const = 0;
    virtual uint32_t GetReserveLinkState() const = 0;
};

class BaseBrain : public Sync::IEventListener, public Sync::IEventSubscribe, public Sync::IEventSender {
public:
    // One registered handler. Number 0 marks a removed handler, unlinked by a later dispatch.
    struct EventHolder {
        uint64_t Number = 0;
        // Shared so that a handler stays alive while it runs even when it removes itself.
        std::shared_ptr<const Sync::EventHandler> Handler;
    };

    // Starts no thread and touches no file.
    explicit BaseBrain(const BaseBrainInfo& info = BaseBrainInfo());
    // Stops the watchdog, the timer and the queue; leaves the storage filer. Controllers still
    // registered are deleted only by Deinit.
    ~BaseBrain() override;

    BaseBrain(const BaseBrain&) = delete;
    BaseBrain& operator=(const BaseBrain&) = delete;

    // The queue's listener callback: runs on the brain thread for every delivered event.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override;

    // Life cycle, from one controlling thread: Init, Start, ... Stop, Deinit, destructor.
    // Init prepares the storage folders, reads the key storage (an unreadable one fails with
    // "CANNOT READ STORAGE - JSON FILE(S) CORRUPTED" unless the stored configuration says to
    // ignore it; Deinit has then run), stores the brain configuration and the default values,
    // makes the watchdog and the change log when configured, and registers the built-in
    // handlers. An Init while initialised is refused.
    virtual ErrInfo Init();
    // Stops a running brain first; deletes the handler table and the controllers (ascending
    // id) and takes the storage off the filer.
    virtual void Deinit();
    // Starts the queue thread, posts 110002 (service started), arms the new-second timer and
    // starts the watchdog. Nothing happens when the brain runs already.
    virtual ErrInfo Start();
    // Stops the watchdog and the timer, lets the queue deliver what is pending, ends the queue
    // thread (later asynchronous events are dropped), then fires 110003 (service stopping) on
    // the caller's thread. Only a running brain stops: another call does nothing.
    virtual void Stop();

    // The new-second timer: re-arms itself for the next whole second of the wall clock and
    // posts the second, minute and hour events (UTC) that the time moved to.
    void OnNewSecondTimer();
    // Waits until the filer has taken every pending write; true without a filer.
    bool SyncStorage();
    // Waits at most `limit` until what was changed before is on disk; the storage's error
    // otherwise (the values stay queued for the filer's retry). Ok without a filer. Any thread.
    ErrInfo SyncStorageFor(std::chrono::milliseconds limit);
    // SyncStorageFor without waiting: `done` is told once, within `limit`, whether what was
    // changed before is on disk, failed or is still on its way (the filer's WhenSynced). At once
    // and Written without a filer. Any thread.
    void WhenStorageSynced(std::chrono::milliseconds limit, std::function<void(const Storage::SyncOutcome&)> done);
    // Deletes every value of the brain's storage and its files.
    void ClearWholeKeyStorageAndFiles();

    // The key storage, for the brain thread (or while there is none); the proxy, for any
    // thread.
    const std::shared_ptr<Storage::IKeyStorage>& GetKeyStorage() const { return _keyStorage; }
    const std::shared_ptr<Storage::IKeyStorage>& GetStorageProxy() const { return _storageProxy; }
    const std::wstring& GetStoragePath() const { return _storagePath; }
    const std::wstring& GetStorageRootPath() const { return _storageRootPath; }
    const std::shared_ptr<StatisticCollector>& GetStatisticCollector() const { return _statisticCollector; }
    // The filer that keeps the brain's storage on disk; controllers add their own storages to
    // it. The change logger that writes the operation log; controllers hand it the change
    // lists of their own storages. Both exist from construction to destruction.
    const std::shared_ptr<Storage::IKeyStorageFiler>& GetKeyStorageFiler() const { return _filer; }
    const std::shared_ptr<Storage::KeyStorageLogger>& GetKeyStorageLogger() const { return _changeLogger; }
    metrics::Registry& GetMetricsRegistry() { return *_metricsRegistry; }

    // Registers the controller under its id and owns it until Deinit; null when the id is 0 or
    // taken (the controller then stays alive, unregistered, until Deinit, as its handlers may
    // still be called).
    BaseController* AddController(std::unique_ptr<BaseController> controller);
    BaseController* GetController(unsigned int id) const;
    // The controller of that id as a T; null when there is none or it is of another class.
    template <class T>
    T* FindController(unsigned int id) const {
        return dynamic_cast<T*>(GetController(id));
    }
    // Makes the network controller under this id, registers it (the brain owns it until
    // Deinit) and keeps it as the brain's network controller. Null, with nothing made or
    // registered, when the id is 0 or taken: a controller made for nothing would still start
    // monitoring on the start event.
    NetController* CreateNetworkController(unsigned int id);
    NetController* CreateNetworkController(unsigned int id, const NetControllerOptions& options);
    // Null when none was made since the last Deinit.
    NetController* GetNetworkController() const { return _networkController; }

    // ---- redundancy settings, on the brain thread (or while there is none)
    // The stored configuration; a default one is stored first when there is none.
    std::shared_ptr<const Redundancy::ServerRedundancyConfigValue> GetRedundancyConfig();
    // Each returns true only when it had to create the record; false when it updated it or
    // nothing had to change.
    bool SetWholeRedundancyStruct(const Redundancy::ServerRedundancyConfig& config);
    bool SetServerRunningMode(Redundancy::ServerRunningMode mode);
    bool SetServerRedundancyRole(Redundancy::RedundancyRole role);
    // A null address or port 0 leaves that field as it is.
    bool SetRedundancyPeerLink(const wchar_t* a0, const wchar_t* a1, const wchar_t* b0, const wchar_t* b1,
                               unsigned int port);
    // The stored operation state; a cleared one is stored first when there is none.
    std::shared_ptr<const Redundancy::ServerOperationStateValue> GetServerOperationState();
    // Any thread (reads through the proxy): whether the service's own work should run.
    Redundancy::ServicesControl GetServicesControlState();
    // Any thread: posts ServerControlOperationStateEvent (110011) with the command.
    void SendRedundancyControlCommand(Redundancy::RedundancyControlCmd command);
    // On the brain thread: the provider's link states, 0 without a provider.
    uint32_t GetRedundancyMainLinkState() const;
    uint32_t GetRedundancyReserveLinkState() const;
    bool IsStorageItemHasToBeSynchronized(const std::wstring& typeId) const;

    void FireSyncEvent(const std::shared_ptr<Sync::Event>& event) override;
    void FireSyncEvent(uint32_t eventId);
    void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override;
    void FireAsyncEvent(uint32_t eventId);

    // {0, 0} when a call from another thread timed out.
    Sync::EventHandlerId AddEventHandler(uint32_t eventId, Sync::EventHandler&& handler) override;
    // False when the id names no registered handler, or a call from another thread timed out.
    bool RemoveEventHandler(const Sync::EventHandlerId& id) override;

    // Runs the function on the brain thread and waits for it. After the time-out the error
    // "Reply timeout" goes to the debug log and the call returns; the function may still run
    // later. An exception thrown by the function is raised again here.
    void DoVoidFuncSync(const std::function<void()>& func);
    // Queues the function as a DoVoidFuncEvent and returns at once.
    void DoVoidFuncAsync(const std::function<void()>& func);

    // True when the brain has no queue thread or the caller is the queue thread.
    bool IsBrainQueueThread() const;
    // Writes an ASSERT record to the debug log when IsBrainQueueThread is false; never stops.
    void AssertBrainQueueThread() const;

    // The list of active error conditions, by code; any thread. The events go out with the
    // virtual FireAsyncEvent and reach the controllers on the brain thread.
    // Lists the code and posts ErrorDetected (110004); false, and nothing posted or replaced,
    // when the code is listed already.
    bool SetError(uint32_t code, const std::wstring& text);
    // Unlists the code and posts ErrorFixed (110005); false, and nothing posted, when absent.
    bool RemoveError(uint32_t code);
    // Posts a one-off ErrorNotify (110006); the list is not touched.
    void NotifyAboutError(uint32_t code, const std::wstring& text);
    std::map<uint32_t, std::wstring> GetErrorList() const;
    // Listed while values of the key storage cannot be written to its files (disk full,
    // read-only or out of inodes); the service runs on with them in memory and the filer keeps
    // trying. The text names the file and the system error.
    static constexpr uint32_t kStorageWriteErrorCode = 1001;
    // Listed from the start when the storage folder holds value files whose name disagrees
    // with the key inside them (copied in by hand, or left by another naming): the text names
    // each and says whether it was read or, as the file of its key's own name exists, left
    // unread. Nothing is deleted or overwritten for it.
    static constexpr uint32_t kStorageFileNameErrorCode = 1003;

protected:
    // The brain's statistic nodes; Init calls it before the brain subscribes to its queue.
    virtual void InitStatistic();
    // One tick of the new-second timer at the given wall-clock time (milliseconds since 1970
    // UTC): posts what changed since the previous tick, nothing on the first.
    void _OnTimeTick(uint64_t utcMs);
    // How long the watchdog check waits between looks; one second unless a test shortens it.
    void SetWatchDogCheckPeriod(std::chrono::milliseconds period) { _watchDogCheckPeriod = period; }
    WatchDog* GetWatchDog() const { return _watchDog.get(); }
    void SetRedundancyLinkProvider(std::shared_ptr<IRedundancyLinkProvider> provider) {
        _redundancyLinkProvider = std::move(provider);
    }
    // The two flags of the last server control state event (110012).
    bool GetServerControlFlag1() const { return _serverControlFlag1.load(); }
    bool GetServerControlFlag2() const { return _serverControlFlag2.load(); }

    // How long a synchronous call from another thread waits for the brain thread.
    void SetSyncCallTimeout(std::chrono::milliseconds timeout) { _syncCallTimeout = timeout; }
    Sync::IEventQueue& EventQueue() { return *_eventQueue; }
    // Times each delivered event; its owner reports it.
    DurStatistic& BrainEventsStatistic() { return *_brainEventsStatistic; }
    const std::shared_ptr<IDebugLog>& DebugLog() const { return _debugLog; }

private:
    // Lists the storage files whose name disagrees with their key (or unlists the code).
    void _ListStorageNameMismatches(const std::vector<std::wstring>& mismatches);
    enum class LifeState { Constructed, Initialised, Running, Stopped };

    void _RegisterBuiltInHandlers();
    void _ReportEventStatistic();
    void _ReportCpuAndMemory();
    void _SetStatisticValue(const wchar_t* path, unsigned long value);
    void _RemoveStorageFromFiler();
    // The common body of the redundancy setters: check says whether the stored record needs
    // the change, update makes it. True when the record had to be created.
    bool _CreateOrUpdateRedundancyConfig(const std::function<bool(const Redundancy::ServerRedundancyConfig&)>& check,
                                         const std::function<void(Redundancy::ServerRedundancyConfig&)>& update,
                                         const std::wstring& operationName);

    // Runs func on the brain thread; true when it completed (an exception it threw is
    // rethrown), false when the wait ended without it.
    bool _RunSync(const std::function<void()>& func);
    void _Dispatch(const Sync::Event& event);
    Sync::EventHandlerId _AddHandlerMthr(uint32_t eventId, std::shared_ptr<const Sync::EventHandler> handler);
    bool _RemoveHandlerMthr(const Sync::EventHandlerId& id);

    std::unique_ptr<metrics::Registry> _metricsRegistry;
    std::shared_ptr<IDebugLog> _debugLog;
    std::wstring _storageRootPath;
    std::unique_ptr<Sync::IEventQueue> _eventQueue;
    std::unique_ptr<DurStatistic> _brainEventsStatistic;
    std::shared_ptr<IHardwareComputation> _hardware;
    std::shared_ptr<StatisticCollector> _statisticCollector;
    std::unique_ptr<WatchDog> _watchDog;
    std::chrono::milliseconds _watchDogCheckPeriod{std::chrono::seconds(1)};
    std::unique_ptr<cmn::SimpleTimerCb> _newSecondTimer;
    // Time-event state, on the timer thread (or the controlling thread before Start).
    bool _firstTickSeen = false;
    uint32_t _lastSecond = 0;
    uint32_t _lastMinute = 0;
    uint32_t _lastHour = 0;
    std::wstring _storagePath;
    std::shared_ptr<Storage::IKeyStorage> _keyStorage;
    std::shared_ptr<Storage::IKeyStorage> _storageProxy;
    std::shared_ptr<Storage::IKeyStorageFiler> _filer;
    std::shared_ptr<Storage::KeyStorageLogger> _changeLogger;
    uint64_t _storageId;
    bool _storageOnFiler = false;
    LifeState _lifeState = LifeState::Constructed;
    bool _listeningToQueue = false;
    std::map<uint32_t, std::list<EventHolder>> _handlers;
    uint64_t _handlerCounter = 0;
    // Functions of handlers removed during a delivery; destroyed once the event is done.
    std::vector<std::shared_ptr<const Sync::EventHandler>> _retiredHandlers;
    uint32_t _dispatchDepth = 0;  // nested synchronous dispatches on the brain thread
    std::chrono::milliseconds _syncCallTimeout{std::chrono::seconds(1000)};
    std::map<unsigned int, BaseController*> _controllers;
    // Refused by AddController; kept until Deinit because their handlers may still run.
    std::vector<std::unique_ptr<BaseController>> _unregisteredControllers;
    NetController* _networkController = nullptr;  // owned by the registry
    const BaseBrainInfo _info;
    std::set<std::wstring> _itemsExcludedFromRedundancySync;
    std::shared_ptr<IRedundancyLinkProvider> _redundancyLinkProvider;
    std::atomic<bool> _serverControlFlag1{false};
    std::atomic<bool> _serverControlFlag2{false};
    // The only brain state shared between threads under a lock.
    mutable std::mutex _errorListMutex;
    std::map<uint32_t, std::wstring> _errorList;
};

}  // namespace Core
