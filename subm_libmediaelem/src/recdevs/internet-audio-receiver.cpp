#include "recdevs/internet-audio-receiver.h"

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include "inet_curl/CurlConnection.h"
#include "playdevs/inet-http-text.h"
#include "recdevs/mpeg-sync-watch.h"

namespace media {

namespace {

bool Is2xx(int64_t code) { return code >= 200 && code <= 299; }

// The host of an address as the URL parser reads it, so that "user:pw@host:port/path" gives
// "host"; the plain reduction where the parser refuses the text.
std::string HostOf(const std::string& address) {
    std::string text = address;
    Trim(text, ' ');
    Curl::URL parts;
    Curl::Connection::ParseUrl(text.find("://") == std::string::npos ? "http://" + text : text, parts);
    if (parts.host.empty())
        return CheckAddress(text);
    for (char& c : parts.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return parts.host;
}

}  // namespace

class InternetAudioReceiver final : public IInternetAudioReceiver, public Curl::ICurlCallback {
public:
    InternetAudioReceiver() : _connection(this) {
        _onAudio = [this](const uint8_t* data, size_t size) { _OnAudio(data, size); };
        _Reset();
    }
    ~InternetAudioReceiver() override {
        if (_connection.IsRunning() || _connection.IsBusy() || _connection.IsDownloadStarted() ||
            _connection.IsUploadStarted())
            Disconnect();
        _connection.Close().Silent();
    }

    bool Connect(const InetAudioConnectInfo& settings) override {
        // The worker reads the settings: they change only while it is stopped.
        if (_connection.IsRunning()) {
            ErrInfo(ERR_LOCATION).StrError("InternetAudioReceiver::Connect: already connected; Disconnect first");
            return false;
        }
        _settings = settings;
        if (_settings.Streams.empty())
            return false;
        const StreamConnectInfo& stream = *_settings.Streams.front();
        _serverType = stream.GetServerType();
        Curl::URL parts;
        for (wchar_t c : InternetProtocolTypeToName(stream.Protocol))
            parts.scheme += static_cast<char>(c & 0xFF);
        parts.host = HostOf(stream.Address);
        parts.port = std::to_string(stream.Port);
        parts.path = stream.Mount;
        parts.user = stream.User;
        parts.password = stream.Password;
        const std::string url = Curl::Connection::ComposeUrl(parts);
        std::map<std::string, std::string> headers;
        if (_serverType == InternetServerType::Icecast)
            headers.emplace("Icy-MetaData", "1");
        ErrInfo result = _connection.Open(url.c_str(), Curl::Connection::kOptionKeepAlive, headers);
        if (result)
            result = _connection.Start();
        return result.IsOk();
    }

    void Disconnect() override {
        _connection.RequestToStop().Silent();
        _connection.Close().Silent();
        _Reset();
    }

    AudioCodecType GetStreamType() const override { return _streamType.load(); }
    bool IsConnected() const override { return _connection.IsDownloadStarted() || _connection.IsUploadStarted(); }
    const MetaAudioInfo& GetMetaAudioInfo() const override { return _metaAudioInfo; }
    void SetMediaDataCallback(const ByteSpanCallback& callback) override { _onMedia = callback; }
    void SetMetaDataCallback(const ByteSpanCallback& callback) override { _onMeta = callback; }
    void SetConnectAndStartCallback(const std::function<void()>& callback) override { _onStart = callback; }
    void SetDisconnectAndStopCallback(const std::function<void()>& callback) override { _onStop = callback; }
    void SetErrorOccurredCallback(const std::function<void(const ErrInfo&)>& callback) override {
        _onError = callback;
    }

    // ---- the transfer's side, on its worker thread

    size_t CurlUpload(uint8_t*, size_t) override { return 0; }

    size_t CurlDownload(const uint8_t* data, size_t size) override {
        if (GetStreamType() != AudioCodecType::Undefined)
            _splitter.Feed(data, size, _onAudio, _onMeta);
        if (_syncLost) {
            // Taking fewer bytes than given ends the transfer; the connection starts a new one
            // after its pause, joining the stream elsewhere.
            _syncLost = false;
            _syncWatched = false;
            return 0;
        }
        return size;
    }

    size_t CurlHeader(const char* text, size_t size) override {
        const std::string_view block(text, size);
        const std::optional<int32_t> code = HttpStatusCode(block);
        // A Shoutcast server's "ICY 200 OK" reply goes on too; the header record accepts it only
        // from a server of that type.
        if (((code && Is2xx(*code)) || block.find("ICY 200 OK") != std::string_view::npos) &&
            !_settings.Streams.empty())
            _header.ReadHeader(_serverType, text, size);
        return size;
    }

    void CurlEvent(Events event, int64_t code) override {
        switch (event) {
        case Events::HeaderStart:
            // Every response starts from nothing: an error page after a valid stream must not
            // pass as audio of the earlier response.
            _Reset();
            break;
        case Events::HeaderStop:
            if (Is2xx(code) && _header.Valid && _header.Complete) {
                _metaAudioInfo = _header.AudioInfo;
                _splitter.Prepare(_header.AudioInfo.MetaInterval);
                _streamType = _header.StreamType;
                // "audio/mpeg" is MPEG audio of any layer: its frames must be found.
                _syncWatched = _header.StreamType == AudioCodecType::MP3;
            }
            break;
        case Events::DownloadStart:
            if (_onStart)
                _onStart();
            break;
        case Events::DownloadStop:
            if (_onStop && _connection.IsRunning())
                _onStop();
            break;
        case Events::Error:
            if (_onError)
                _onError(_connection.GetLastError());
            break;
        case Events::UploadStart:
        case Events::UploadStop:
            break;
        }
    }

private:
    // The audio bytes, watched for MPEG frame sync at the start of each transfer.
    void _OnAudio(const uint8_t* data, size_t size) {
        if (_onMedia)
            _onMedia(data, size);
        if (!_syncWatched || _syncLost || _syncWatch.Feed(data, size))
            return;
        _syncLost = true;
        std::string where;
        if (!_settings.Streams.empty() && _settings.Streams.front())
            where = " of " + HostOf(_settings.Streams.front()->Address) + _settings.Streams.front()->Mount;
        ErrInfo error(ERR_LOCATION);
        error.StrError(std::string_view("InternetAudioReceiver: no MPEG audio frame sync in the first " +
                                        std::to_string(MpegSyncWatch::kLimitBytes) + " bytes of the stream" + where +
                                        "; connecting again"));
        if (_onError)
            _onError(error);
    }

    void _Reset() {
        _header.Reset();
        _splitter.Reset();
        _metaAudioInfo = MetaAudioInfo();
        _streamType = AudioCodecType::Undefined;
        _syncWatch.Reset();
        _syncWatched = false;
        _syncLost = false;
    }

    MetaAudioInfo _metaAudioInfo;
    ByteSpanCallback _onMedia;
    ByteSpanCallback _onMeta;
    std::function<void()> _onStart;
    std::function<void()> _onStop;
    std::function<void(const ErrInfo&)> _onError;
    Curl::Connection _connection;
    InetAudioConnectInfo _settings;
    InternetServerType _serverType = InternetServerType::Undefined;
    IcyMetadataSplitter _splitter;
    ResponseHeader _header;
    ByteSpanCallback _onAudio;
    // The worker's own.
    MpegSyncWatch _syncWatch;
    bool _syncWatched = false;
    bool _syncLost = false;
    // Published by the worker, read by any thread.
    std::atomic<AudioCodecType> _streamType{AudioCodecType::Undefined};
};

std::unique_ptr<IInternetAudioReceiver> CreateInternetAudioReceiver() {
    return std::make_unique<InternetAudioReceiver>();
}

}  // namespace media
