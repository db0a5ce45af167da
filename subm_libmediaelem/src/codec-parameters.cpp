/*
 * Gives codec-parameter records neutral defaults, so a subclass overrides only what it needs;
 * typeid sees the dynamic class because CodecParameters has virtual functions.
 */
#include "codec-parameters.h"

#include <typeinfo>

namespace media {

bool CodecParameters::IsEqualTo(const CodecParameters& other) const {
    return typeid(*this) == typeid(other);
}

bool CodecParameters::IsValid(const AudioFormat&) const {
    return true;
}

void CodecParameters::GetToJson(JSON::Value&) const {}

bool CodecParameters::SetFromJson(const JSON::Value&) {
    return true;
}

std::wstring CodecParameters::GetCodecParamsDecriptionString() const {
    return {};
}

}  // namespace media
