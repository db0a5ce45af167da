#pragma once

// Test support for the player's stored records: JSON from text, the compact text of a record
// with its identifiers masked, the write-read-write check and an independent JSON check.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace karbis_record_test {

inline JSON::Value Parse(const std::wstring& text) {
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text::UTF16_UTF8(text);
    return value;
}

template <class Record>
std::wstring Text(const Record& record) {
    JSON::Value json;
    json.SetTypeObject();
    record.GetToJson(json);
    return json.GetString();
}

// Identifiers made new by constructors and the host name read as "*"; "\/" as "/", for
// readable fixtures.
inline std::wstring Masked(const std::wstring& text) {
    static const std::wregex ids(LR"re("(Id|PlayerId|PlayLogId|ComputerName|MasterRenderId)":"[^"]*")re");
    static const std::wregex slash(LR"re(\\/)re");
    return std::regex_replace(std::regex_replace(text, ids, L"\"$1\":\"*\""), slash, L"/");
}

// Python's own JSON reader takes the text.
inline bool JsonToolAccepts(const std::wstring& text) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("karbis-record-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream out(file, std::ios::binary);
        out << text::UTF16_UTF8(text);
    }
    const std::string command = "/usr/bin/python3 -m json.tool '" + file.string() + "' > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    std::filesystem::remove(file);
    return status == 0;
}

// Written, read into a fresh record and written again: the same text, valid JSON.
template <class Record>
void ExpectStableRoundTrip(const Record& record) {
    const std::wstring first = Text(record);
    Record again;
    EXPECT_TRUE(again.SetFromJson(Parse(first)));
    EXPECT_EQ(Text(again), first);
    EXPECT_TRUE(JsonToolAccepts(first)) << text::UTF16_UTF8(first);
}

}  // namespace karbis_record_test
