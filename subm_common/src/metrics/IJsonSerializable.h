#pragma once

// The interface of every collected metrics record: it writes itself into a JSON value and reads
// itself back.

namespace JSON {
class Value;
}

namespace metrics {

class IJsonSerializable {
public:
    // Writes the record's members into out; a fresh value becomes an object. Writing into a
    // value of another kind than undefined or object throws JSON::Exception.
    virtual void GetToJson(JSON::Value& out) const = 0;
    // Reads the record from in; true on success.
    virtual bool SetFromJson(const JSON::Value& in) = 0;

protected:
    // Records are plain values, never owned through this interface.
    IJsonSerializable() = default;
    IJsonSerializable(const IJsonSerializable&) = default;
    IJsonSerializable& operator=(const IJsonSerializable&) = default;
    ~IJsonSerializable() = default;
};

}  // namespace metrics
