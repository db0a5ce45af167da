#pragma once

// Pulls one audio stream from a streaming server (or any web server that serves audio) and
// hands its bytes on undecoded: the audio as the server sent it, the ICY metadata blocks apart.
// Icecast servers are asked for interleaved metadata. Reconnection is the transfer client's:
// after a transfer ends the next one starts after its back-off.
//
// Connect and Disconnect run on the owner's thread; every callback runs on the transfer's
// worker thread.

#include <functional>
#include <memory>

#include "audio-codec-type.h"
#include "errors/ErrInfo.h"
#include "playdevs/inet-audio-connect-info.h"
#include "recdevs/icy-metadata-splitter.h"
#include "recdevs/response-header.h"

namespace media {

class IInternetAudioReceiver {
public:
    virtual ~IInternetAudioReceiver() = default;

    // Works on its own copy of the settings; true when the transfer of the first stream was
    // prepared and started. A failure goes to the debug log.
    virtual bool Connect(const InetAudioConnectInfo& settings) = 0;
    virtual void Disconnect() = 0;
    // The stream type of a valid, complete response header; Undefined otherwise.
    virtual AudioCodecType GetStreamType() const = 0;
    // Body bytes have begun to flow in the current transfer.
    virtual bool IsConnected() const = 0;
    // Meant to be read from the connect-and-start callback.
    virtual const MetaAudioInfo& GetMetaAudioInfo() const = 0;
    virtual void SetMediaDataCallback(const ByteSpanCallback& callback) = 0;
    virtual void SetMetaDataCallback(const ByteSpanCallback& callback) = 0;
    virtual void SetConnectAndStartCallback(const std::function<void()>& callback) = 0;
    // Only when a transfer ended by itself, not when Disconnect stopped it.
    virtual void SetDisconnectAndStopCallback(const std::function<void()>& callback) = 0;
    virtual void SetErrorOccurredCallback(const std::function<void(const ErrInfo&)>& callback) = 0;
};

std::unique_ptr<IInternetAudioReceiver> CreateInternetAudioReceiver();

}  // namespace media
