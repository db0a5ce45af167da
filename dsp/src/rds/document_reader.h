#pragma once

// Reads a settings document whole before anything is taken from it: the document must be an
// object whose members are all known; each member present must have the member's JSON type and
// lie within its rule; a member left out keeps the value the field had. The first fault is kept
// as a text naming the member and its rule ("\"PTY\": an integer from 0 to 31"), and nothing is
// read after it, so a caller that reads into a copy and takes the copy only when Ok() changes
// nothing on a fault.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace JSON {
class Value;
}

namespace rds {

class DocumentReader {
public:
    DocumentReader(const JSON::Value& doc, std::initializer_list<std::wstring_view> members);

    bool Ok() const { return _error.empty(); }
    const std::wstring& Error() const { return _error; }

    // The member when it is present and nothing failed before; null otherwise.
    const JSON::Value* Present(std::wstring_view key) const;
    // Records the member's fault (the first one only).
    void Fail(std::wstring_view key, std::wstring_view rule);

    // A JSON integer from min to max.
    void Unsigned(std::wstring_view key, uint32_t& field, uint32_t min, uint32_t max);
    // A JSON integer among the values given.
    void OneOf(std::wstring_view key, uint32_t& field, std::initializer_list<uint32_t> values);
    // A JSON integer or real from min to max.
    void Number(std::wstring_view key, double& field, double min, double max);
    void Bool(std::wstring_view key, bool& field);
    void Text(std::wstring_view key, std::wstring& field);

private:
    const JSON::Value& _doc;
    std::wstring _error;
};

// "min to max" with the shortest decimal form of each.
std::wstring RangeText(double min, double max);

}  // namespace rds
