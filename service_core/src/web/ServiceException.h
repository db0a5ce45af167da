#pragma once

// The error with which route handlers and the access check report a failed request to the
// client. The router answers it with its JSON form {"Detail", "Status", "Title"}, the error body
// of every failed REST call; status 0 (none given) is answered with 400.

#include <cstdint>
#include <exception>
#include <string>

namespace JSON {
class Value;
}

namespace Web::Restinio {

class ServiceException : public std::exception {
public:
    ServiceException() = default;
    // Narrow texts are UTF-8.
    ServiceException(const std::string& title, int32_t status, const std::string& detail);
    ServiceException(std::wstring title, int32_t status, std::wstring detail);

    // Title, ": " and detail, UTF-8.
    const char* what() const noexcept override { return _message.c_str(); }
    bool IsEmpty() const { return _title.empty() && _status == 0 && _detail.empty(); }

    // Sets "Title", "Status" and "Detail" of `out`; its other members stay.
    void ToJson(JSON::Value& out) const;

    const std::wstring& Title() const { return _title; }
    int32_t Status() const { return _status; }
    const std::wstring& Detail() const { return _detail; }
    // A refusal that ends after a time ("Retry-After" in seconds of the reply); 0: none said.
    ServiceException& SetRetryAfterSeconds(int64_t seconds) {
        _retryAfterSeconds = seconds;
        return *this;
    }
    int64_t RetryAfterSeconds() const { return _retryAfterSeconds; }

private:
    std::wstring _title;
    int32_t _status = 0;
    std::wstring _detail;
    std::string _message;
    int64_t _retryAfterSeconds = 0;
};

}  // namespace Web::Restinio
