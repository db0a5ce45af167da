#pragma once

// One database record as the element model reads it: every operation takes a column name and a
// default and answers the column's value, or the default when the record has no such column or
// no value in it. Whoever loads elements from a database implements it; the records that take
// a loader keep no reference to it once their SetFromDb returns.

#include <cstdint>
#include <string>

namespace media {

class IDbMediaElemLoader {
public:
    virtual ~IDbMediaElemLoader() = default;

    virtual int32_t GetInt(const std::string& column, int32_t def) = 0;
    virtual uint64_t GetUInt64(const std::string& column, uint64_t def) = 0;
    virtual double GetDouble(const std::string& column, double def) = 0;
    // Not read by the element model; kept so that implementations keep one operation order.
    virtual int64_t GetInt64(const std::string& column, int64_t def) = 0;
    // UTF-8 text.
    virtual std::string GetString(const std::string& column, const std::string& def) = 0;
    virtual std::wstring GetWString(const std::string& column, const std::wstring& def) = 0;
};

}  // namespace media
