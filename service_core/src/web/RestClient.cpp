/*
 * Turns a query description into HTTP/1.1 text, sends it over a fresh socket and splits the reply
 * into status and body. ExecQuery calls ExecQueryWithResult, which turns the JSON body into text
 * and calls ExecByQueryWithBody; that one builds the request, hands it to Exchange and decodes
 * what came back. Exchange drives asynchronous socket operations one after another on its own I/O
 * context, with RunUntil making each of them blocking and bounded. An exchange shares only the
 * client's constant settings and its log with other calls.
 */
#include "web/RestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/text_conv.h"

namespace Core {

// ToName gives the method word that goes on the request line and into the log records, so the
// names in CORE_QUERY_METHODS_LIST are text the server reads.
const cmn::EnumConvert QUERY_METHOD_TYPE_CONV(CMN_ENUM_NAMES(CORE_QUERY_METHODS_LIST));

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A formatted line is at most this long, its CR LF included; a longer one is cut before its
// line end, which is kept, so that a cut header never swallows the next one.
constexpr size_t kMaxLineBytes = 2046;
// Size of one read; a reply can pass MaxReplyBytes by less than this before Exchange notices.
constexpr size_t kReadChunk = 1024;

// The line is taken by value so that it can be cut in place. A 3000-byte line becomes 2044 bytes
// plus CR LF. The body does not go through here and is not cut.
void AppendLine(std::string& out, std::string line) {
    if (line.size() + 2 > kMaxLineBytes)
        line.resize(kMaxLineBytes - 2);
    out += line;
    out += "\r\n";
}

bool IsRegexSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The status line as a whole against "HTTP\/\d\.\d\s(\d{3})\s.*": '.' matches no line end.
bool MatchStatusLine(std::string_view line, int32_t& status) {
    if (line.size() < 14 || line.substr(0, 5) != "HTTP/" || !IsDigit(line[5]) || line[6] != '.' ||
        !IsDigit(line[7]) || !IsRegexSpace(line[8]) || !IsDigit(line[9]) || !IsDigit(line[10]) ||
        !IsDigit(line[11]) || !IsRegexSpace(line[12]))
        return false;
    for (char c : line.substr(13))
        if (c == '\n' || c == '\r')
            return false;
    // "HTTP/1.1 204 No Content" has its digits at positions 9 to 11 and gives 2 * 100 + 0 * 10 + 4
    // = 204. The output is written on a match only, so a caller's initial 0 survives a mismatch.
    status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return true;
}

// Runs the I/O context until `done` or the deadline; on the deadline, `cancel` aborts what is
// pending and the aborted handlers are let run, so nothing outlives the exchange.
bool RunUntil(asio::io_context& io, Clock::time_point deadline, const bool& done,
              const std::function<void()>& cancel) {
    // A context that ran out of work in an earlier step stays stopped and would run nothing more
    // until restarted.
    io.restart();
    while (!done) {
        // One handler at a time, so that `done` is looked at after each. A return of 0 means
        // either that time is up or that no work is left, and both end the wait.
        if (io.run_one_until(deadline) == 0 && (io.stopped() || Clock::now() >= deadline))
            break;
    }
    if (done)
        return true;
    cancel();
    io.restart();
    // The handlers refer to locals of Exchange, so they are run while those still exist. This ends
    // as soon as no work is left; a timed-out step can therefore take up to 500 ms longer than its
    // limit.
    io.run_for(std::chrono::milliseconds(500));
    return false;
}

struct ExchangeFailure {
    std::string Step;
    std::string Message;
};

// One connection, one request, the whole reply: false with the failed step otherwise.
bool Exchange(const std::string& host, uint32_t port, const RestClient::Limits& limits,
              const std::string& request, std::string& reply, ExchangeFailure& failure) {
    // Declared before the resolver and the socket, which refer to it, so it is destroyed after
    // them.
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    boost::system::error_code ec;
    bool done = false;

    // One deadline covers resolving and connecting together: with 3000 ms, a resolve that takes
    // 2000 ms leaves 1000 ms for the connection.
    const Clock::time_point connectDeadline = Clock::now() + limits.ConnectTimeout;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, std::to_string(port),
                           [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                               ec = e;
                               endpoints = std::move(r);
                               done = true;
                           });
    if (!RunUntil(io, connectDeadline, done, [&] { resolver.cancel(); })) {
        failure = {"resolve", "no answer within " + std::to_string(limits.ConnectTimeout.count()) + " ms"};
        return false;
    }
    if (ec) {
        failure = {"resolve", ec.message()};
        return false;
    }

    done = false;
    // Tries the resolved endpoints in turn until one accepts; the error kept is that of the
    // operation as a whole.
    asio::async_connect(socket, endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    if (!RunUntil(io, connectDeadline, done, [&] { socket.close(); })) {
        failure = {"connect", "no connection within " + std::to_string(limits.ConnectTimeout.count()) + " ms"};
        return false;
    }
    if (ec) {
        failure = {"connect", ec.message()};
        return false;
    }

    // The reply time starts afresh here, so a slow connect takes nothing from it.
    const Clock::time_point replyDeadline = Clock::now() + limits.ReplyTimeout;
    done = false;
    // Moves on to "read_some" once the request is written, so a timeout or an error names the
    // phase it happened in.
    std::string step = "write";
    std::array<char, kReadChunk> chunk;
    bool tooLong = false;
    // The function refers to itself so that each completed read can start the next one. Only one
    // read is pending at a time, which is why a single chunk buffer is enough.
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& e, size_t n) {
            reply.append(chunk.data(), n);
            // The size is checked before the error, so an oversized reply is refused even when its
            // last bytes arrive together with the end of the stream. A reply of exactly
            // MaxReplyBytes passes.
            if (reply.size() > limits.MaxReplyBytes) {
                tooLong = true;
                done = true;
            } else if (e) {
                // The end of the stream is how a complete reply ends, since the request asks the
                // server to close; other errors are failures.
                if (e != asio::error::eof)
                    ec = e;
                done = true;
            } else {
                readMore();
            }
        });
    };
    asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& e, size_t) {
        if (e) {
            ec = e;
            done = true;
            return;
        }
        step = "read_some";
        readMore();
    });
    if (!RunUntil(io, replyDeadline, done, [&] { socket.close(); })) {
        failure = {step, "no complete reply within " + std::to_string(limits.ReplyTimeout.count()) + " ms"};
        return false;
    }
    if (tooLong) {
        failure = {"read_some", "reply longer than " + std::to_string(limits.MaxReplyBytes) + " bytes"};
        return false;
    }
    if (ec) {
        failure = {step, ec.message()};
        return false;
    }
    // The reply is complete by now, so an error while closing changes nothing and is dropped.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return true;
}

}  // namespace

RestClient::RestClient(std::wstring host, uint32_t port) : RestClient(std::move(host), port, Limits{}) {}

RestClient::RestClient(std::wstring host, uint32_t port, Limits limits)
    : _host(std::move(host)), _port(port), _limits(limits) {
    Environment env;
    _log = env->DebugLog();
}

void RestClient::_Log(const std::wstring& text) const {
    if (_log)
        _log->LogRecord(text);
}

// The steps fix the order of the header lines: request line, Host, User-Agent, the caller's
// fields, then those that depend on the body.
std::string RestClient::BuildRequestText(const QueryBehavior& behavior, const std::wstring& bodyText) const {
    std::string out;
    const std::string method = text::UTF16_UTF8(QUERY_METHOD_TYPE_CONV.ToName(behavior.Method));
    AppendLine(out, method + " " + text::UTF16_UTF8(behavior.Path) + " HTTP/1.1");
    AppendLine(out, "Host: " + text::UTF16_UTF8(_host) + ":" + std::to_string(static_cast<int32_t>(_port)));
    AppendLine(out, "User-Agent: Melvar-Client");
    for (const auto& [key, value] : behavior.Headers)
        AppendLine(out, text::UTF16_UTF8(key) + ": " + text::UTF16_UTF8(value));
    // A GET leaves here before the body is looked at, so a body text given with it is not sent.
    if (behavior.Method == QueryMethods::Get) {
        AppendLine(out, "Accept: */*");
        // Exchange takes the closing of the connection as the end of the reply; without this field
        // a server could keep it open until the reply time runs out.
        AppendLine(out, "Connection: close");
        out += "\r\n";
        return out;
    }
    if (bodyText.empty()) {
        AppendLine(out, "Connection: close");
        out += "\r\n";
        return out;
    }
    const std::string body = text::UTF16_UTF8(bodyText);
    AppendLine(out, "Content-Type: application/json");
    // Counts the UTF-8 bytes, not the wide characters: a body of the single letter é has length 2.
    AppendLine(out, "Content-Length: " + std::to_string(body.size()));
    AppendLine(out, "Connection: close");
    out += "\r\n";
    out += body;
    return out;
}

QueryResult RestClient::ExecByQueryWithBody(const QueryBehavior& behavior, const std::wstring& bodyText) const {
    if (behavior.LogQuery) {
        std::wstring record = QUERY_METHOD_TYPE_CONV.ToName(behavior.Method) + behavior.Path + L" header: ";
        for (const auto& [key, value] : behavior.Headers)
            record += key + L"=" + value + L" ";
        if (!bodyText.empty())
            record += L" body: " + bodyText;
        _Log(record);
    }

    // Starts as status 0 with an empty body, which is what a failed exchange returns.
    QueryResult result;
    std::string reply;
    ExchangeFailure failure;
    if (!Exchange(text::UTF16_UTF8(_host), _port, _limits, BuildRequestText(behavior, bodyText), reply, failure)) {
        _Log(L"RestClient. Request to " + _host + L":" + std::to_wstring(_port) + L" failed: " +
             text::UTF8_UTF16(failure.Step) + L": " + text::UTF8_UTF16(failure.Message));
        return result;
    }

    // Without a CR LF the status line is taken as empty; it then does not match, the reply is
    // logged and the status stays 0.
    const size_t lineEnd = reply.find("\r\n");
    const std::string_view statusLine =
        lineEnd == std::string::npos ? std::string_view() : std::string_view(reply).substr(0, lineEnd);
    if (!MatchStatusLine(statusLine, result.Status))
        _Log(L"Failed to extract status code from response. Response: " + text::UTF8_UTF16(reply));
    // The body starts 4 bytes on, after the CR LF CR LF that ends the head. It is taken even when
    // the status line did not match.
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd != std::string::npos)
        result.Body = text::UTF8_UTF16(std::string_view(reply).substr(headEnd + 4));
    return result;
}

QueryResult RestClient::ExecQueryWithResult(const QueryBehavior& behavior) const {
    std::wstring bodyText;
    // An undefined body leaves the text empty, which BuildRequestText reads as no body.
    if (behavior.Body.Type() != JSON::ObjectType_Undefined)
        behavior.Body.GetString(bodyText);
    return ExecByQueryWithBody(behavior, bodyText);
}

bool RestClient::ExecQuery(const QueryBehavior& behavior, JSON::Value& reply) const {
    const QueryResult result = ExecQueryWithResult(behavior);
    // `reply` is left untouched in this case; 299 still counts as success, 300 does not.
    if (!behavior.ParseJsonReply)
        return result.Status >= 200 && result.Status < 300;
    if (result.Body.empty())
        return false;
    // A reply that is no JSON is a failed request like any other, never an exception.
    try {
        // The status code plays no part here: an error reply whose body is valid JSON is parsed
        // and handed over, and callers who need the code use ExecQueryWithResult.
        return JSON::Value::Parse(result.Body, reply);
    } catch (const JSON::Exception& e) {
        _Log(L"RestClient. Reply to " + QUERY_METHOD_TYPE_CONV.ToName(behavior.Method) + L" " + behavior.Path +
             L" is no JSON: " + text::UTF8_UTF16(e.what()));
        return false;
    }
}

}  // namespace Core
