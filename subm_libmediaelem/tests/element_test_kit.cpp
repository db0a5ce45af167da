/*
 * Supplies the element tests with a database record kept in memory and with two JSON helpers. The
 * record looks a column up by name, converts its text to the requested type, and falls back on the
 * caller's default when the column is absent. One JSON helper hands a value's text to an external
 * parser through a temporary file, the other parses a text and fails the running test on an error.
 */
#include "element_test_kit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace element_test_kit {

// The default covers a missing column only. A column whose text is no number makes std::stol
// throw, and the same holds for the other numeric getters.
int32_t MapDbLoader::GetInt(const std::string& column, int32_t def) {
    auto it = _columns.find(column);
    return it == _columns.end() ? def : static_cast<int32_t>(std::stol(it->second));
}

uint64_t MapDbLoader::GetUInt64(const std::string& column, uint64_t def) {
    auto it = _columns.find(column);
    return it == _columns.end() ? def : std::stoull(it->second);
}

double MapDbLoader::GetDouble(const std::string& column, double def) {
    auto it = _columns.find(column);
    return it == _columns.end() ? def : std::stod(it->second);
}

int64_t MapDbLoader::GetInt64(const std::string& column, int64_t def) {
    auto it = _columns.find(column);
    return it == _columns.end() ? def : std::stoll(it->second);
}

std::string MapDbLoader::GetString(const std::string& column, const std::string& def) {
    auto it = _columns.find(column);
    return it == _columns.end() ? def : it->second;
}

std::wstring MapDbLoader::GetWString(const std::string& column, const std::wstring& def) {
    auto it = _columns.find(column);
    return it == _columns.end() ? def : text::UTF8_UTF16(it->second);
}

std::string JsonToolRefusal(const JSON::Value& value) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/karbis-elem-json-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "cannot create a temporary file";
    // Only the unique name is needed; the file is opened again below as a stream.
    close(fd);
    std::string text;
    try {
        text = text::UTF16_UTF8(value.GetString());
    } catch (const std::exception& e) {
        // Every return after mkstemp succeeded has to remove the file first.
        std::remove(path);
        return std::string("the writer refused: ") + e.what();
    }
    {
        // The inner scope closes the stream, and so flushes the text, before Python reads the
        // file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string command = std::string("/usr/bin/python3 -m json.tool '") + path + "' > /dev/null 2>&1";
    // Any nonzero status counts as a refusal, including one from a missing interpreter.
    int rc = std::system(command.c_str());
    std::remove(path);
    return rc == 0 ? std::string() : "json.tool refused: " + text;
}

JSON::Value ParseJson(const std::wstring& text) {
    JSON::Value value;
    // EXPECT lets the function go on, so after a syntax error the caller still receives a value.
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), value)) << text::UTF16_UTF8(text);
    return value;
}

}  // namespace element_test_kit
