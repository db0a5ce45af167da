#pragma once

// Shared by the database-service tests: JSON documents from text, the key set of an object, and
// an independent check that a written text is JSON (Python's json module).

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

// Collects written texts, one file each, and reads them all with Python's json module.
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

    // True when Python's json module reads every file (one interpreter for all of them); the
    // rejected ones are printed.
    bool AllAccepted() const {
        const std::string cmd =
            "cd '" + _dir.string() +
            "' && /usr/bin/python3 -c 'import json, sys, glob\n"
            "bad = 0\n"
            "for f in sorted(glob.glob(\"*.json\")):\n"
            "    try:\n"
            "        json.load(open(f, encoding=\"utf-8\"))\n"
            "    except Exception as e:\n"
            "        print(\"json rejects\", f, e); bad = 1\n"
            "sys.exit(bad)'";
        return std::system(cmd.c_str()) == 0;
    }

private:
    std::filesystem::path _dir;
    size_t _count = 0;
};

}  // namespace dbtest
