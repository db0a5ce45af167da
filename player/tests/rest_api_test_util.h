#pragma once

// Test support for the REST bodies: the text a record writes into a fresh value, and a
// hand-written document in the same compact form (parsed and written again), so that two bodies
// compare as parsed JSON whatever order and spacing the fixture uses.

#include <gtest/gtest.h>

#include <string>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace karbis_rest_api_test {

inline JSON::Value Parse(const std::wstring& text) {
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text::UTF16_UTF8(text);
    return value;
}

inline std::wstring Canonical(const std::wstring& text) {
    return Parse(text).GetString();
}

template <class Record>
std::wstring Written(const Record& record) {
    JSON::Value json;
    record.GetToJson(json);
    return json.GetString();
}

// A row of a reading table: the body read into a record that held other values, and what the
// record writes afterwards.
struct ReadCase {
    const wchar_t* body;
    const wchar_t* written;
};

template <class Record>
void ExpectReadRows(const Record& start, const ReadCase* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(text::UTF16_UTF8(rows[i].body));
        Record record = start;
        EXPECT_TRUE(record.SetFromJson(Parse(rows[i].body)));
        EXPECT_EQ(Written(record), Canonical(rows[i].written));
    }
}

template <class Record, size_t N>
void ExpectReadRows(const Record& start, const ReadCase (&rows)[N]) {
    ExpectReadRows(start, rows, N);
}

}  // namespace karbis_rest_api_test
