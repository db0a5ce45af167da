/*
 * Performs HTTP transfers through libcurl, either once on the caller's thread or repeatedly on a
 * worker thread. Open splits the URL and prepares an easy handle, _Perform runs it, and the static
 * callbacks pass what libcurl delivers to the On... hooks, which collect responses and inform the
 * callback object. Start hands this cycle to _ThreadFunc, which builds a fresh handle for each
 * later pass. _mutex covers the handle, its header list, the finished responses and the last
 * error, but is not held during a perform or while the callback object is called, so that object
 * may use the getters.
 */
#include "inet_curl/CurlConnection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace Curl {

// ---- the process-wide session

std::mutex GlobalSession::GSMutex;
int32_t GlobalSession::Counter = 0;

// The first instance initialises libcurl and later ones only raise the count, both under the
// mutex.
GlobalSession::GlobalSession() {
    std::lock_guard<std::mutex> lock(GSMutex);
    if (Counter == 0) {
        curl_global_init(CURL_GLOBAL_ALL);
        Counter = 1;
    } else {
        ++Counter;
    }
}

GlobalSession::~GlobalSession() {
    std::lock_guard<std::mutex> lock(GSMutex);
    // The old count is compared: going from 2 to 1 keeps libcurl initialised, going from 1 to 0
    // cleans it up.
    if (Counter-- == 1)
        curl_global_cleanup();
}

// Defined after GSMutex and Counter in this unit, so it is destroyed before the mutex that its
// destructor locks.
GlobalSession _global_curl_session_;

// ---- free helpers

ErrInfo CURLcode2ErrInfo(int code) {
    ErrInfo err(ERR_LOCATION);
    // For CURLE_OK the result stays as constructed, which callers test as true; a failure tests as
    // false.
    if (code != CURLE_OK)
        err.HResError(static_cast<uint32_t>(code), curl_easy_strerror(static_cast<CURLcode>(code)));
    return err;
}

bool str_compare_nocase(const std::string& a, const std::string& b) {
    // The size test must come first, because std::equal reads as many characters of b as a has.
    // The cast to unsigned char is needed since std::tolower is undefined for negative values
    // other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Response::GetHeader(const char* name) const {
    if (name == nullptr || *name == '\0')
        return {};
    const std::string wanted(name);
    for (const std::string& line : HeaderLines) {
        // "Server: x" has its separator at 6, so the name is the first 6 characters and the value
        // starts at 8. A line without ": ", or beginning with it, is compared whole and gives an
        // empty value.
        const size_t sep = line.find(": ");
        const bool split = sep != std::string::npos && sep != 0;
        if (str_compare_nocase(split ? line.substr(0, sep) : line, wanted))
            return split ? line.substr(sep + 2) : std::string();
    }
    return {};
}

// ---- URLs

namespace {

std::string GetPart(CURLU* url, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    std::string result;
    // A part the URL does not have, such as a port that was not written, makes curl_url_get fail
    // and comes back as an empty string.
    if (curl_url_get(url, part, &text, flags) == CURLUE_OK && text != nullptr)
        result = text;
    curl_free(text);
    return result;
}

struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
};

}  // namespace

void Connection::_ParseUrl(const std::string& text, URL& parts) {
    // Cleared first, so a failed parse leaves no parts of an earlier URL behind.
    parts = URL{};
    UrlHandle url;
    if (url.url == nullptr || curl_url_set(url.url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return;
    parts.scheme = GetPart(url.url, CURLUPART_SCHEME, 0);
    parts.host = GetPart(url.url, CURLUPART_HOST, 0);
    parts.port = GetPart(url.url, CURLUPART_PORT, 0);
    // Path and query are kept decoded and encoded again by ComposeUrl: "/a%20b" is stored as "/a
    // b" and composed as "/a%20b". The two flags must stay paired, or the text would be encoded
    // twice.
    parts.path = GetPart(url.url, CURLUPART_PATH, CURLU_URLDECODE);
    parts.query = GetPart(url.url, CURLUPART_QUERY, CURLU_URLDECODE);
    parts.user = GetPart(url.url, CURLUPART_USER, 0);
    parts.password = GetPart(url.url, CURLUPART_PASSWORD, 0);
}

std::string Connection::ComposeUrl(const URL& parts) {
    UrlHandle url;
    if (url.url == nullptr)
        return {};
    // Scheme and host are set even when empty, while the other parts are skipped when empty. After
    // the first refusal ok stays false, no further part is set and the result is empty.
    bool ok = curl_url_set(url.url, CURLUPART_SCHEME, parts.scheme.c_str(), 0) == CURLUE_OK &&
              curl_url_set(url.url, CURLUPART_HOST, parts.host.c_str(), 0) == CURLUE_OK;
    const auto setIf = [&](CURLUPart part, const std::string& value, unsigned flags) {
        if (ok && !value.empty())
            ok = curl_url_set(url.url, part, value.c_str(), flags) == CURLUE_OK;
    };
    setIf(CURLUPART_PORT, parts.port, 0);
    setIf(CURLUPART_PATH, parts.path, CURLU_URLENCODE);
    setIf(CURLUPART_QUERY, parts.query, CURLU_URLENCODE);
    setIf(CURLUPART_USER, parts.user, 0);
    setIf(CURLUPART_PASSWORD, parts.password, 0);
    return ok ? GetPart(url.url, CURLUPART_URL, 0) : std::string();
}

// ---- the connection

Connection::Connection(ICurlCallback* callback) : _userAgent(curl_version()), _callback(callback) {}

Connection::~Connection() {
    // The worker must be joined and the handle released before the alias list is freed, because
    // libcurl keeps only a pointer to that list.
    Close().Silent();
    curl_slist_free_all(_aliases);
}

ErrInfo Connection::Open(const char* url, uint32_t options, const std::map<std::string, std::string>& headers) {
    {
        // This lock ends before _InitExecuteInner, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(_mutex);
        // An existing handle means the connection is already open; Close has to release it first.
        if (_handle != nullptr || url == nullptr || *url == '\0')
            return CURLcode2ErrInfo(CURLE_FAILED_INIT);
        _ParseUrl(url, _url);
        _options = options;
        for (const auto& [name, value] : headers)
            _requestHeaders.push_back(name + ": " + value);
    }
    ErrInfo result = _InitExecuteInner();
    if (!result) {
        _Raise(ICurlCallback::Events::Error, 0);
        std::lock_guard<std::mutex> lock(_mutex);
        // Releasing the handle lets a later Open try again instead of being refused.
        _ReleaseHandleLocked();
    }
    return result;
}

ErrInfo Connection::InitExecute() {
    ErrInfo result = _InitExecuteInner();
    // Unlike Open, a failure here does not release the handle: it may be one prepared earlier.
    if (!result)
        _Raise(ICurlCallback::Events::Error, 0);
    return result;
}

ErrInfo Connection::_InitExecuteInner() {
    std::lock_guard<std::mutex> lock(_mutex);
    // The first test keeps an existing handle from being overwritten and leaked.
    if (_handle != nullptr || (_handle = curl_easy_init()) == nullptr) {
        _lastError = CURLcode2ErrInfo(CURLE_FAILED_INIT);
        return _lastError;
    }
    _current.reset();
    _finished.clear();
    _rawHeader.clear();
    CURL* h = _handle;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Connection::callbackWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Connection::callbackHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Connection::callbackRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Connection::callbackProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    // Without this libcurl would not call the progress function, and a stop request could not
    // interrupt a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_HEADER, 0L);
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, _userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    if ((_options & kOptionKeepAlive) != 0) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 120L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
    } else {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 0L);
    }
    // A redirect may lead only to another web address, never to a local file or another
    // protocol, and only a few times.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    if (_timeoutSeconds != 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(_timeoutSeconds));
    curl_easy_setopt(h, CURLOPT_VERBOSE, (_options & kOptionVerbose) != 0 ? 1L : 0L);
    // The list is rebuilt from the stored lines for each new handle, since _ReleaseHandleLocked
    // frees it. libcurl does not copy it, so it must outlive its use by the handle.
    for (const std::string& line : _requestHeaders)
        _headerList = curl_slist_append(_headerList, line.c_str());
    if (_headerList != nullptr)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, _headerList);
    curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, 1L);
    // Shoutcast servers answer with "ICY 200 OK" in place of an HTTP status line; as an alias
    // of 200 their header block is read as headers, not taken as an HTTP/0.9 body.
    if (_aliases == nullptr)
        _aliases = curl_slist_append(nullptr, "ICY 200 OK");
    curl_easy_setopt(h, CURLOPT_HTTP200ALIASES, _aliases);
    // A local string is enough here, because libcurl copies string options.
    const std::string url = ComposeUrl(_url);
    _lastError = CURLcode2ErrInfo(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    return _lastError;  // the copy carries the report; the stored one stays quiet
}

// The caller holds _mutex. The handle goes before the header list it points to; the alias list
// stays for the next handle.
void Connection::_ReleaseHandleLocked() {
    if (_handle != nullptr)
        curl_easy_cleanup(_handle);
    _handle = nullptr;
    curl_slist_free_all(_headerList);
    _headerList = nullptr;
}

void Connection::ClearResponse() {
    std::lock_guard<std::mutex> lock(_mutex);
    _current.reset();
    _finished.clear();
    _rawHeader.clear();
}

ErrInfo Connection::Start() {
    if (_running || _busy || _downloadStarted || _uploadStarted)
        return std::move(ErrInfo(ERR_LOCATION).StrError("Connection::ExecuteAsync or Start already running"));
    // A worker that left by itself (RequestToStop without Close) is joined first.
    if (_worker.joinable())
        _worker.join();
    // Taken only after the join, because a worker that is finishing needs this mutex itself.
    std::lock_guard<std::mutex> lock(_mutex);
    ErrInfo result = _lastError;
    // Must be set before the thread exists, or the loop in _ThreadFunc could see false and end at
    // once.
    _running = true;
    _workerDriven = true;
    _worker = std::thread(&Connection::_ThreadFunc, this);
    return result;
}

ErrInfo Connection::RequestToStop() {
    _running = false;
    // With _busy cleared, the next OnProgress aborts the perform.
    _busy = false;
    {
        // Locking and unlocking closes a gap: the worker has either not yet tested _running, and
        // will see false, or is already waiting and gets the notification. Otherwise the wake-up
        // could fall between test and sleep, and the worker would sleep out its delay of up to 30
        // s.
        std::lock_guard<std::mutex> lock(_waitMutex);
    }
    _waitCv.notify_all();
    return {};
}

ErrInfo Connection::Close() {
    RequestToStop().Silent();
    // Joined without _mutex, which the worker takes in _Perform. Because of the join, Close must
    // not be called from a callback on the worker thread.
    if (_worker.joinable())
        _worker.join();
    // Cleared so that a later Execute is not aborted by OnProgress merely because _running is
    // false.
    _workerDriven = false;
    std::lock_guard<std::mutex> lock(_mutex);
    _ReleaseHandleLocked();
    _current.reset();
    _finished.clear();
    _rawHeader.clear();
    return {};
}

void Connection::_ThreadFunc() {
    using namespace std::chrono_literals;
    auto delay = 1s;
    while (_running) {
        _bodyFlowed = false;
        {
            ErrInfo result;  // released at the end of the pass: a failure is logged once
            bool prepared;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                // The first pass normally finds the handle made by Open. Later passes find none,
                // since _Perform released it, and prepare a new one.
                prepared = _handle != nullptr;
            }
            if (!prepared) {
                result = _InitExecuteInner();
                if (!result) {
                    _Raise(ICurlCallback::Events::Error, 0);
                    std::lock_guard<std::mutex> lock(_mutex);
                    _ReleaseHandleLocked();
                }
            }
            if (result)
                result = _Perform(true, false);
        }
        if (!_running)
            break;
        if (_bodyFlowed)
            delay = 1s;
        {
            std::unique_lock<std::mutex> lock(_waitMutex);
            // The predicate ends the wait at once when a stop came before it and ignores spurious
            // wake-ups.
            _waitCv.wait_for(lock, delay, [this] { return !_running; });
        }
        // Without body bytes the waits are 1, 2, 4, 8, 16 and then 30 s, as 32 is capped. A pass
        // with body bytes waits 1 s and the doubling starts anew.
        delay = std::min<std::chrono::seconds>(delay * 2, 30s);
    }
}

ErrInfo Connection::Execute() { return _Perform(true, false); }

// releaseHandle makes the handle good for one transfer; SendRequest passes false to keep it for
// more requests. abortedIsError decides whether a transfer stopped through OnProgress counts as a
// failure or as a normal end.
ErrInfo Connection::_Perform(bool releaseHandle, bool abortedIsError) {
    if (_busy || _downloadStarted || _uploadStarted)
        return std::move(ErrInfo(ERR_LOCATION).StrError("Connection::Execute already running"));
    CURL* handle;
    {
        // Held only to copy the pointer: the perform can last very long, and OnHeader takes the
        // same mutex during it.
        std::lock_guard<std::mutex> lock(_mutex);
        handle = _handle;
    }
    if (handle == nullptr)
        return CURLcode2ErrInfo(CURLE_FAILED_INIT);
    _headerTooLong = false;
    _busy = true;
    const CURLcode code = curl_easy_perform(handle);
    _busy = false;
    ErrInfo result;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (releaseHandle)
            _ReleaseHandleLocked();
        // Tested first, because libcurl itself reports the refused header only as a general write
        // error.
        if (_headerTooLong)
            _lastError = std::move(ErrInfo(ERR_LOCATION).StrError("Response header block longer than 64 KiB"));
        else if (code == CURLE_ABORTED_BY_CALLBACK && !abortedIsError)
            _lastError = ErrInfo();  // a stop request
        else
            _lastError = CURLcode2ErrInfo(code);
        result = _lastError;
    }
    // The exchange raises the stop event only if the start event was raised, and rearms the flag;
    // left set, it would make the next _Perform refuse to run.
    if (_downloadStarted.exchange(false))
        _Raise(ICurlCallback::Events::DownloadStop, 0);
    if (_uploadStarted.exchange(false))
        _Raise(ICurlCallback::Events::UploadStop, 0);
    if (!result)
        _Raise(ICurlCallback::Events::Error, 0);
    return result;
}

ErrInfo Connection::SendRequest(const std::string& path, const std::map<std::string, std::string>& headers,
                                const void* /*data*/, size_t /*size*/) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_handle == nullptr)
            return CURLcode2ErrInfo(CURLE_FAILED_INIT);
        // Works on a copy, so a path given here does not change the URL used by later requests.
        URL parts = _url;
        if (!path.empty()) {
            parts.path = path;
            parts.query.clear();
            const std::string composed = ComposeUrl(parts);
            _ParseUrl(composed, parts);
        }
        _current.reset();
        _finished.clear();
        _rawHeader.clear();
        // The headers given here replace those of Open and of earlier requests. The handle points
        // to the freed list until the option is set below, so no transfer may run in between; an
        // empty map sets no list.
        curl_slist_free_all(_headerList);
        _headerList = nullptr;
        for (const auto& [name, value] : headers)
            _headerList = curl_slist_append(_headerList, (name + ": " + value).c_str());
        curl_easy_setopt(_handle, CURLOPT_HTTPHEADER, _headerList);
        curl_easy_setopt(_handle, CURLOPT_URL, ComposeUrl(parts).c_str());
    }
    return _Perform(false, true);
}

ErrInfo Connection::GetLastError() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastError;
}

std::vector<std::shared_ptr<Response>> Connection::GetResponses() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Copies the shared pointers, so the caller's responses outlive ClearResponse and Close.
    return _finished;
}

URL Connection::GetUrl() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _url;
}

std::vector<std::string> Connection::GetRequestHeaderLines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requestHeaders;
}

void Connection::_Raise(ICurlCallback::Events event, int64_t code) {
    if (_callback != nullptr)
        _callback->CurlEvent(event, code);
}

// ---- hooks, on the thread of the perform

int Connection::OnProgress(int64_t, int64_t, int64_t, int64_t) {
    // Nonzero makes libcurl abort. A cleared _busy is the usual stop signal, but a stop arriving
    // just before _Perform sets _busy would be lost; the second test catches it for the worker.
    return !_busy || (_workerDriven && !_running) ? 1 : 0;
}

size_t Connection::OnWrite(char* data, size_t size, size_t count) {
    const size_t bytes = size * count;
    // Only the first piece of a body raises the event; _Perform resets the flag after the
    // transfer.
    if (_busy && !_downloadStarted) {
        _downloadStarted = true;
        _Raise(ICurlCallback::Events::DownloadStart, 0);
    }
    _bodyFlowed = true;
    // With no callback object the body is discarded but reported as taken, since any other count
    // would fail the transfer.
    if (_callback == nullptr)
        return bytes;
    return _callback->CurlDownload(reinterpret_cast<const uint8_t*>(data), bytes);
}

size_t Connection::OnRead(char* buffer, size_t size, size_t count) {
    if (_busy && !_uploadStarted) {
        _uploadStarted = true;
        _Raise(ICurlCallback::Events::UploadStart, 0);
    }
    if (_callback == nullptr)
        return 0;
    return _callback->CurlUpload(reinterpret_cast<uint8_t*>(buffer), size * count);
}

// libcurl passes one complete header line per call. Returning anything but its byte count ends the
// transfer with an error.
size_t Connection::OnHeader(char* data, size_t size, size_t count) {
    const size_t bytes = size * count;
    long code = 0;
    curl_easy_getinfo(_handle, CURLINFO_RESPONSE_CODE, &code);
    // Tested before appending, so the buffer cannot grow past the limit: 65530 bytes held plus a
    // line of 10 exceed 65536 and are refused.
    if (_rawHeader.size() + bytes > kMaxHeaderBlock) {
        _headerTooLong = true;
        _Raise(ICurlCallback::Events::HeaderStop, code);
        return 0;
    }
    _rawHeader.append(data, bytes);
    const std::string_view line(data, bytes);
    const size_t crlf = line.find("\r\n");
    if (crlf == std::string_view::npos) {
        // Lines must end in CR LF: anything else is no reply of a server we can trust to parse.
        _Raise(ICurlCallback::Events::HeaderStop, code);
        return 0;
    }
    // An empty line closes one header block. A transfer can have several, for instance with
    // redirects, and each becomes its own entry in _finished.
    if (line == "\r\n") {
        if (_current) {
            // Reports the same code as HeaderStart did, even where it was read from the status
            // line.
            code = _current->ResponseCode;
            // Only _finished needs the lock, as GetResponses reads it from other threads; _current
            // belongs to the transfer.
            std::lock_guard<std::mutex> lock(_mutex);
            _finished.push_back(std::move(_current));
            _current.reset();
        }
        if (_callback != nullptr)
            _callback->CurlHeader(_rawHeader.data(), _rawHeader.size());
        _Raise(ICurlCallback::Events::HeaderStop, code);
        // Emptied for the next block, so the size limit applies to each block separately.
        _rawHeader.clear();
        return bytes;
    }
    // "Server: x" with its CR LF has 11 bytes, of which 9 are kept. A line that does not end in CR
    // LF is cut at the first one inside it.
    std::string text(line.substr(0, line.size() >= 2 && line.ends_with("\r\n") ? line.size() - 2 : crlf));
    // With a response open this is a further header line; otherwise it is the status line that
    // starts a new response.
    if (_current) {
        _current->HeaderLines.push_back(std::move(text));
        return bytes;
    }
    auto response = std::make_shared<Response>();
    if (code != 0) {
        response->ResponseCode = static_cast<int32_t>(code);
    } else {
        // libcurl has no code yet: the second of at least three blank-separated pieces.
        std::vector<std::string_view> pieces;
        std::string_view rest(text);
        // "ICY 200 OK" gives three pieces and the code 200. "HTTP/2 200" gives two, even with a
        // blank after it, and leaves the code 0.
        while (!rest.empty()) {
            const size_t blank = rest.find(' ');
            pieces.push_back(rest.substr(0, blank));
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        if (pieces.size() >= 3)
            response->ResponseCode =
                static_cast<int32_t>(std::strtol(std::string(pieces[1]).c_str(), nullptr, 10));
    }
    // Moved only now, because the pieces above are views into text.
    response->StatusLine = std::move(text);
    _current = response;
    _Raise(ICurlCallback::Events::HeaderStart, response->ResponseCode);
    return bytes;
}

int Connection::OnDebug(CURL*, int, char*, size_t) { return 0; }

// The static callbacks recover the connection from the user pointer, which _InitExecuteInner sets
// to this, and call the virtual hook.
int Connection::callbackProgress(void* user, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow) {
    return user == nullptr ? 0 : static_cast<Connection*>(user)->OnProgress(dlTotal, dlNow, ulTotal, ulNow);
}

size_t Connection::callbackHeader(char* data, size_t size, size_t count, void* user) {
    return user == nullptr ? size * count : static_cast<Connection*>(user)->OnHeader(data, size, count);
}

size_t Connection::callbackWrite(char* data, size_t size, size_t count, void* user) {
    // Without a connection the bytes count as taken, so the transfer goes on.
    return user == nullptr ? size * count : static_cast<Connection*>(user)->OnWrite(data, size, count);
}

size_t Connection::callbackRead(char* buffer, size_t size, size_t count, void* user) {
    // Without a connection there is nothing to send, and 0 tells libcurl that the upload has
    // ended.
    return user == nullptr ? 0 : static_cast<Connection*>(user)->OnRead(buffer, size, count);
}

int Connection::callbackDebug(CURL* handle, int type, char* data, size_t size, void* user) {
    return user == nullptr ? 0 : static_cast<Connection*>(user)->OnDebug(handle, type, data, size);
}

}  // namespace Curl
