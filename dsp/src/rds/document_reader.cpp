/*
 * Checks a JSON object member by member and copies each value that passes into the caller's field.
 * The constructor settles the object type and the unknown keys; the typed readers then go through
 * Present, whose null means either a member left out or an earlier fault, so one early return
 * covers both. Fields read before a fault keep their new values. The reader holds the document by
 * reference, so the document must outlive it.
 */
#include "rds/document_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "json/json_value.h"

namespace rds {

namespace {

// Ten significant digits without trailing zeros: 31.0 gives "31", and 4294967295, the largest
// uint32_t, still comes out whole.
std::wstring ShortNumber(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.10g", value);
    return std::wstring(text, text + strlen(text));
}

bool IsBoolean(const JSON::Value& value) {
    // Literals are true, false and null; null is no boolean here.
    return value.Type() == JSON::ObjectType_Literal && value.GetString() != L"null";
}

}  // namespace

std::wstring RangeText(double min, double max) {
    return ShortNumber(min) + L" to " + ShortNumber(max);
}

DocumentReader::DocumentReader(const JSON::Value& doc, std::initializer_list<std::wstring_view> members) : _doc(doc) {
    if (doc.Type() != JSON::ObjectType_Object) {
        _error = L"the document must be a JSON object";
        return;
    }
    doc.EnumSubObjects([&](const std::wstring& key, const JSON::Value&) {
        // Matching is exact, case included. Once _error is set, the remaining keys skip the
        // search.
        if (_error.empty() && std::find(members.begin(), members.end(), std::wstring_view(key)) == members.end())
            Fail(key, L"not a member of this document");
    });
}

const JSON::Value* DocumentReader::Present(std::wstring_view key) const {
    if (!_error.empty())
        return nullptr;
    return _doc.Find(key);
}

void DocumentReader::Fail(std::wstring_view key, std::wstring_view rule) {
    if (_error.empty())
        _error = L"\"" + std::wstring(key) + L"\": " + std::wstring(rule);
}

void DocumentReader::Unsigned(std::wstring_view key, uint32_t& field, uint32_t min, uint32_t max) {
    const JSON::Value* v = Present(key);
    if (v == nullptr)
        return;
    const long value = v->Type() == JSON::ObjectType_Integer ? long(*v) : -1;
    if (v->Type() != JSON::ObjectType_Integer || value < long(min) || value > long(max))
        return Fail(key, L"an integer from " + RangeText(min, max));
    field = uint32_t(value);
}

void DocumentReader::OneOf(std::wstring_view key, uint32_t& field, std::initializer_list<uint32_t> values) {
    const JSON::Value* v = Present(key);
    if (v == nullptr)
        return;
    const long value = v->Type() == JSON::ObjectType_Integer ? long(*v) : -1;
    // The sign test is needed where long has 32 bits: there the -1 of a wrong type compares equal
    // to an allowed 4294967295.
    if (std::find(values.begin(), values.end(), value) == values.end() || value < 0) {
        std::wstring rule = L"one of";
        for (uint32_t allowed : values)
            rule += L" " + std::to_wstring(allowed);
        return Fail(key, rule);
    }
    field = uint32_t(value);
}

void DocumentReader::Number(std::wstring_view key, double& field, double min, double max) {
    const JSON::Value* v = Present(key);
    if (v == nullptr)
        return;
    const bool numeric = v->Type() == JSON::ObjectType_Integer || v->Type() == JSON::ObjectType_Double;
    const double value = numeric ? double(*v) : NAN;
    // NaN is false in both range comparisons, so the bounds alone would let it through.
    if (!numeric || !std::isfinite(value) || value < min || value > max)
        return Fail(key, L"a number from " + RangeText(min, max));
    field = value;
}

void DocumentReader::Bool(std::wstring_view key, bool& field) {
    const JSON::Value* v = Present(key);
    if (v == nullptr)
        return;
    if (!IsBoolean(*v))
        return Fail(key, L"true or false");
    field = bool(*v);
}

void DocumentReader::Text(std::wstring_view key, std::wstring& field) {
    const JSON::Value* v = Present(key);
    if (v == nullptr)
        return;
    // No length is checked here; a caller with a limit tests the field afterwards and calls Fail
    // itself.
    if (v->Type() != JSON::ObjectType_String)
        return Fail(key, L"a text");
    field = static_cast<const std::wstring&>(*v);
}

}  // namespace rds
