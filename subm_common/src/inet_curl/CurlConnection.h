#pragma once

// One HTTP or HTTPS transfer over libcurl, run again and again on a worker thread of its own
// until the owner stops it. The client knows nothing of what it transfers: the response header
// block, the body bytes and the transfer events go to a callback object on the worker thread.
//
// Between two transfers the worker waits: 1 s after a transfer that moved body bytes, doubling
// up to 30 s while transfers keep failing, so that a dead server is neither hammered nor
// flooding the log (each failure is logged once). A stop request ends the wait at once and a
// running transfer at libcurl's next progress call (about once a second, also while idle).
//
// Redirects are followed for http and https only, at most 5, and libcurl never hands the
// credentials of the URL to another host. A response header block over 64 KiB ends the transfer.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/ErrInfo.h"

typedef void CURL;
struct curl_slist;

namespace Curl {

// libcurl's process-wide initialisation, counted. The one instance is `_global_curl_session_`.
class GlobalSession {
public:
    GlobalSession();
    ~GlobalSession();
    GlobalSession(const GlobalSession&) = delete;
    GlobalSession& operator=(const GlobalSession&) = delete;

    static std::mutex GSMutex;
    static int32_t Counter;
};

extern GlobalSession _global_curl_session_;

// The parts of a request URL (UTF-8); an empty part is not set.
struct URL {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    std::string user;
    std::string password;
};

// One response as received.
class Response {
public:
    virtual ~Response() = default;

    // The value of the first header line whose name equals `name` ignoring case; empty when
    // there is none or the name is empty.
    std::string GetHeader(const char* name) const;

    int32_t ResponseCode = 0;
    std::string StatusLine;                // without its CR LF
    std::vector<std::string> HeaderLines;  // every further non-empty line, without its CR LF
};

// What the user of a connection implements. The connection does not own it.
class ICurlCallback {
public:
    enum class Events : int32_t {
        HeaderStart = 0,    // code: the response code
        HeaderStop = 1,     // code: the response code
        DownloadStart = 2,  // the first body bytes of a transfer
        DownloadStop = 3,   // a transfer that had started its download ended
        UploadStart = 4,
        UploadStop = 5,
        Error = 6,  // preparing or performing a transfer failed
    };

    // Fills at most `size` bytes; 0 ends the upload.
    virtual size_t CurlUpload(uint8_t* buffer, size_t size) = 0;
    // Takes body bytes; taking fewer than offered ends the transfer with an error.
    virtual size_t CurlDownload(const uint8_t* data, size_t size) = 0;
    // The whole raw header block of one response, every line with its CR LF, the closing empty
    // line included.
    virtual size_t CurlHeader(const char* text, size_t size) = 0;
    virtual void CurlEvent(Events event, int64_t code) = 0;

protected:
    ~ICurlCallback() = default;
};

// libcurl's text for the code; code 0 gives an OK result.
ErrInfo CURLcode2ErrInfo(int code);
// Same length and equal ignoring letter case.
bool str_compare_nocase(const std::string& a, const std::string& b);

class Connection {
public:
    // Option bits of Open.
    static constexpr uint32_t kOptionKeepAlive = 1;
    static constexpr uint32_t kOptionVerbose = 2;
    // A response header block longer than this ends the transfer.
    static constexpr size_t kMaxHeaderBlock = 64 * 1024;
    static constexpr int kMaxRedirects = 5;

    explicit Connection(ICurlCallback* callback);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Splits the URL into its parts (all empty when libcurl cannot parse it: every transfer then
    // fails), stores the options, appends one request header line per entry (lines of earlier
    // Opens stay) and prepares the transfer.
    ErrInfo Open(const char* url, uint32_t options, const std::map<std::string, std::string>& headers);
    // Starts the worker; the result is that of the preparation.
    ErrInfo Start();
    // Asks the worker to end after (or during) its current transfer.
    ErrInfo RequestToStop();
    // Stops and joins the worker, releases the transfer and drops the responses.
    ErrInfo Close();
    // One prepared transfer on the calling thread.
    ErrInfo Execute();
    ErrInfo InitExecute();
    // One more request on the prepared handle, on the calling thread; a non-empty path replaces
    // path and query. A request body is not sent.
    ErrInfo SendRequest(const std::string& path, const std::map<std::string, std::string>& headers,
                        const void* data, size_t size);
    void ClearResponse();

    ErrInfo GetLastError() const;
    std::vector<std::shared_ptr<Response>> GetResponses() const;
    URL GetUrl() const;
    std::vector<std::string> GetRequestHeaderLines() const;

    bool IsBusy() const { return _busy.load(); }
    bool IsRunning() const { return _running.load(); }
    bool IsDownloadStarted() const { return _downloadStarted.load(); }
    bool IsUploadStarted() const { return _uploadStarted.load(); }

    // The URL of the parts as libcurl composes it (path and query URL-encoded), or "" when
    // libcurl refuses a part.
    static std::string ComposeUrl(const URL& parts);
    // The parts of a URL text as libcurl reads it (path and query decoded); all empty when
    // libcurl cannot parse it.
    static void ParseUrl(const std::string& text, URL& parts) { _ParseUrl(text, parts); }

protected:
    virtual int OnProgress(int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal, int64_t uploaded);
    virtual size_t OnHeader(char* data, size_t size, size_t count);
    virtual size_t OnWrite(char* data, size_t size, size_t count);
    virtual size_t OnRead(char* buffer, size_t size, size_t count);
    virtual int OnDebug(CURL* handle, int type, char* data, size_t size);

private:
    static int callbackProgress(void* user, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);
    static size_t callbackHeader(char* data, size_t size, size_t count, void* user);
    static size_t callbackWrite(char* data, size_t size, size_t count, void* user);
    static size_t callbackRead(char* buffer, size_t size, size_t count, void* user);
    static int callbackDebug(CURL* handle, int type, char* data, size_t size, void* user);

    ErrInfo _InitExecuteInner();
    ErrInfo _Perform(bool releaseHandle, bool abortedIsError);
    void _ThreadFunc();
    void _Raise(ICurlCallback::Events event, int64_t code);
    void _ReleaseHandleLocked();
    static void _ParseUrl(const std::string& text, URL& parts);

    URL _url;
    const std::string _userAgent;
    uint32_t _options = kOptionKeepAlive;
    int64_t _timeoutSeconds = 0;
    std::vector<std::string> _requestHeaders;
    CURL* _handle = nullptr;
    curl_slist* _headerList = nullptr;
    curl_slist* _aliases = nullptr;  // status lines taken as 200
    ICurlCallback* const _callback;

    std::atomic<bool> _busy{false};
    std::atomic<bool> _running{false};
    std::atomic<bool> _downloadStarted{false};
    std::atomic<bool> _uploadStarted{false};
    // Set while the worker drives the transfers: then a stop request also aborts a perform that
    // began after the worker last tested `_running`.
    std::atomic<bool> _workerDriven{false};

    // Only the worker thread (or the thread of Execute) touches these during a transfer.
    std::shared_ptr<Response> _current;
    std::string _rawHeader;
    bool _headerTooLong = false;
    bool _bodyFlowed = false;  // in the worker's current pass

    std::vector<std::shared_ptr<Response>> _finished;
    ErrInfo _lastError;
    std::thread _worker;
    mutable std::mutex _mutex;

    std::mutex _waitMutex;
    std::condition_variable _waitCv;
};

}  // namespace Curl
