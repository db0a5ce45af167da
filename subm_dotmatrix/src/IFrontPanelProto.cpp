/*
 * Joins the send queue to a transport and passes the transport's events on to the listeners.
 * Outgoing frames go from AddMessage through the queue's thread to the transport's
 * SendMessageToDevice; incoming ones reach the listeners through OnMessageReceived. One mutex
 * guards the listener list and stays held during the calls.
 */
#include "IFrontPanelProto.h"

#include <algorithm>
#include <new>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/string_format.h"

namespace DotMatrix {

namespace frontpanel_proto_detail {

constexpr const char* kSourceFile = "IFrontPanelProto.cpp";

}  // namespace frontpanel_proto_detail

IFrontPanelProto::IFrontPanelProto(const FrontPanelProtoOptions& options) : _queue(options.replyWait) {
    Environment env;
    _log = env->DebugLog();
    // Read once, here. A true value also implies that _log is set, which AddMessage relies on.
    _logOn = _log && _log->IsLogEnabled(L"IFrontPanelProto");
    _queue.SetTransmitCallback(
        [this](const Message& message, uint64_t length) { SendMessageToDevice(message, length); });
    _queue.Start();
}

// The derived part is already gone here, so a transport must have called StopSending before; this
// Stop may thus be the second.
IFrontPanelProto::~IFrontPanelProto() {
    _queue.Stop();
}

ErrInfo IFrontPanelProto::AddListener(IFrontPanelListener* listener) {
    ErrInfo ei("AddListener", frontpanel_proto_detail::kSourceFile, __LINE__);
    std::lock_guard<std::mutex> lock(_listenersMutex);
    try {
        _listeners.push_back(listener);
    } catch (const std::bad_alloc&) {
        ei.StrError("Not enough memory.");
    }
    return ei;
}

// Waits for a round of calls in progress, so once it returns the listener is not called again
// unless it is re-added.
ErrInfo IFrontPanelProto::RemoveListener(IFrontPanelListener* listener) {
    std::lock_guard<std::mutex> lock(_listenersMutex);
    _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), listener), _listeners.end());
    return ErrInfo("RemoveListener", frontpanel_proto_detail::kSourceFile, __LINE__);
}

void IFrontPanelProto::AddMessage(const Message& message, uint64_t length, bool waitForReply) {
    if (_logOn)
        _log->LogRecord(wstring_format(L"IFrontPanelProto: Added message %u (%ls) to queue",
                                       static_cast<unsigned>(message.bytes[1]), FrameKindText(message)),
                        1);
    _queue.AddMessage(message, length, waitForReply);
}

void IFrontPanelProto::OnDeviceConnected() {
    std::lock_guard<std::mutex> lock(_listenersMutex);
    for (IFrontPanelListener* listener : _listeners)
        listener->Connected();
}

void IFrontPanelProto::OnDeviceDisconnected() {
    std::lock_guard<std::mutex> lock(_listenersMutex);
    for (IFrontPanelListener* listener : _listeners)
        listener->Disconnected();
}

void IFrontPanelProto::OnMessageReceived(const Message& message, uint64_t length) {
    // Done before taking the lock, so slow listeners do not prolong the send thread's wait. If a
    // listener raises, the later ones miss this frame.
    if (message.IsAck())
        _queue.NotifyOnReply();
    std::lock_guard<std::mutex> lock(_listenersMutex);
    for (IFrontPanelListener* listener : _listeners)
        listener->Received(message, length);
}

}  // namespace DotMatrix
