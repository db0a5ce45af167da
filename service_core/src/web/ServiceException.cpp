/*
 * Holds an error's texts in two forms, both built at construction: wide for the JSON body, joined
 * UTF-8 for what().
 */
#include "web/ServiceException.h"

#include <utility>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace Web::Restinio {

ServiceException::ServiceException(const std::string& title, int32_t status, const std::string& detail)
    : _title(text::UTF8_UTF16(title)), _status(status), _detail(text::UTF8_UTF16(detail)),
      _message(title + ": " + detail) {}

// Reads the members because the parameters are already moved from; _message must stay declared
// after both.
ServiceException::ServiceException(std::wstring title, int32_t status, std::wstring detail)
    : _title(std::move(title)), _status(status), _detail(std::move(detail)),
      _message(text::UTF16_UTF8(_title) + ": " + text::UTF16_UTF8(_detail)) {}

// Leaves out the retry time, which callers get from RetryAfterSeconds().
void ServiceException::ToJson(JSON::Value& out) const {
    out[L"Title"] = _title;
    out[L"Status"] = _status;
    out[L"Detail"] = _detail;
}

}  // namespace Web::Restinio
