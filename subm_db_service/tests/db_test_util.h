#pragma once

// Shared by the database-service tests: JSON documents from text, the key set of an object, and
// an independent check that a written text is JSON (Python's json.tool).

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace dbtest {

inline JSON::Value Doc(std::string_view text) {
    JSON::Value value;
    if (!JSON::Value::Parse(text, value))
        throw std::runtime_error("test document does not parse: " + std::string(text));
    return value;
}

inline std::set<std::wstring> Keys(const JSON::Value& object) {
    std::set<std::wstring> keys;
    object.EnumSubObjects([&keys](const std::wstring& key, const JSON::Value&) { keys.insert(key); });
    return keys;
}

inline std::string Text(const JSON::Value& value) {
    return text::UTF16_UTF8(value.GetString());
}

// Collects written texts and hands them to `/usr/bin/python3 -m json.tool` one file each.
class JsonToolCheck {
public:
    JsonToolCheck() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "karbis-dbjson-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _dir = tmpl;
    }
    ~JsonToolCheck() {
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    JsonToolCheck(const JsonToolCheck&) = delete;
    JsonToolCheck& operator=(const JsonToolCheck&) = delete;

    void Add(const std::string& name, const std::string& text) {
        std::ofstream(_dir / (name + ".json"), std::ios::binary) << text;
        ++_count;
    }
    size_t Count() const { return _count; }

    // True when json.tool accepts every file; the rejected ones are printed.
    bool AllAccepted() const {
        const std::string cmd =
            "cd '" + _dir.string() +
            "' && rc=0; for f in *.json; do /usr/bin/python3 -m json.tool \"$f\" >/dev/null "
            "2>&1 || { echo \"json.tool rejects $f\"; rc=1; }; done; exit $rc";
        return std::system(cmd.c_str()) == 0;
    }

private:
    std::filesystem::path _dir;
    size_t _count = 0;
};

}  // namespace dbtest
