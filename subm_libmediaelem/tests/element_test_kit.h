#pragma once

// Helpers of the element-model tests: a database record held in memory and the independent
// JSON check by Python's json.tool.

#include <cstdint>
#include <map>
#include <string>

#include "db-media-elem-loader.h"

namespace JSON {
class Value;
}

namespace element_test_kit {

// One database record: columns by name, every value kept as text and converted on request.
class MapDbLoader : public media::IDbMediaElemLoader {
public:
    explicit MapDbLoader(std::map<std::string, std::string> columns) : _columns(std::move(columns)) {}

    int32_t GetInt(const std::string& column, int32_t def) override;
    uint64_t GetUInt64(const std::string& column, uint64_t def) override;
    double GetDouble(const std::string& column, double def) override;
    int64_t GetInt64(const std::string& column, int64_t def) override;
    std::string GetString(const std::string& column, const std::string& def) override;
    std::wstring GetWString(const std::string& column, const std::wstring& def) override;

private:
    std::map<std::string, std::string> _columns;
};

// Writes the value's text to a file and has python3 -m json.tool parse it; the failure text
// when it refuses, empty when it accepts.
std::string JsonToolRefusal(const JSON::Value& value);

// Parses a JSON text; fails the test on a syntax error.
JSON::Value ParseJson(const std::wstring& text);

}  // namespace element_test_kit
