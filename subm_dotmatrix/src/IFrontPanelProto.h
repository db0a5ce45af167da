#pragma once

// The front-panel link as the rest of the system sees it: it reports connection,
// disconnection and every received frame to its listeners, and owns the send queue whose
// thread sends frames one at a time, waiting for the panel's acknowledgement where asked.
//
//     auto link = DotMatrix::IFrontPanelProto::Create(L"127.0.0.1:9070");
//     link->AddListener(&manager);
//     ErrInfo started = link->Start(logOn);
//     link->AddMessage(region, length, true);
//     ...
//     link->Stop();
//     link->RemoveListener(&manager);
//
// Frames may be queued at any time after Create; while no panel is connected they go nowhere
// (a frame that waits for a reply then costs one reply wait and counts as a missed reply).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IFrontPanelListener.h"
#include "Message.h"
#include "MessageQueue.h"
#include "errors/ErrInfo.h"
#include "network/INet.h"

class IDebugLog;

namespace DotMatrix {

struct FrontPanelProtoOptions {
    // How long the send queue waits for an acknowledgement.
    std::chrono::milliseconds replyWait = MessageQueue::kDefaultReplyWait;
};

class IFrontPanelProto {
public:
    // The TCP transport listening on "a.b.c.d:port" (port 0: one of the system's choice).
    static std::shared_ptr<IFrontPanelProto> Create(const std::wstring& address,
                                                    const FrontPanelProtoOptions& options = {});

    virtual ~IFrontPanelProto();
    IFrontPanelProto(const IFrontPanelProto&) = delete;
    IFrontPanelProto& operator=(const IFrontPanelProto&) = delete;

    // Begin serving the panel; the flag is the caller's own log switch.
    virtual ErrInfo Start(bool logOn) = 0;
    virtual void Stop() = 0;
    // Writes the first `length` bytes of the frame to the panel now (the send queue's thread).
    virtual void SendMessageToDevice(const Message& message, uint64_t length) = 0;
    // The address and port listened on (the port of the system's choice with port 0); unset
    // when not listening.
    virtual Network::SockAddr GetListenAddress() = 0;

    // The same listener added twice is called twice.
    ErrInfo AddListener(IFrontPanelListener* listener);
    // Removes every entry of the listener.
    ErrInfo RemoveListener(IFrontPanelListener* listener);
    // Queues a frame for the send thread; any thread.
    void AddMessage(const Message& message, uint64_t length, bool waitForReply);

    uint32_t GetMissedReplies() const { return _queue.GetMissedReplies(); }
    size_t GetQueuedFrames() const { return _queue.GetQueuedCount(); }

protected:
    explicit IFrontPanelProto(const FrontPanelProtoOptions& options);

    void OnDeviceConnected();
    void OnDeviceDisconnected();
    // An acknowledgement first ends the queue's reply wait; then every listener hears the frame.
    void OnMessageReceived(const Message& message, uint64_t length);
    // Ends the send thread, dropping what is queued; a transport calls it first in its own
    // destructor, so that no frame goes through sockets it is releasing.
    void StopSending() { _queue.Stop(); }
    // A new panel connection: the queue forgets the last panel (its frames, its missed replies).
    // Called under the lock that guards the transport's connection, which SendMessageToDevice
    // takes around IsSendingCurrent and the send.
    void BeginNewConnection() { _queue.NewConnection(); }
    bool IsSendingCurrent() const { return _queue.IsSendingCurrent(); }

    std::shared_ptr<IDebugLog> _log;
    bool _logOn = false;  // the debug-log stream "IFrontPanelProto"

private:
    std::mutex _listenersMutex;
    std::vector<IFrontPanelListener*> _listeners;
    MessageQueue _queue;
};

}  // namespace DotMatrix
