#include "media-stream.h"

#include <functional>

#include "_libmediaelem-init.h"
#include "random/Random.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_stream_library_holder;

std::wstring MediaStreamRandomId() {
    return Random::UUIDdata::MakeNewUuid(nullptr);
}

}  // namespace

// ---- MediaStreamDesc

MediaStreamDesc::MediaStreamDesc() : _id(MediaStreamRandomId()) {
    _UpdateHash();
}

MediaStreamDesc::MediaStreamDesc(std::wstring_view id)
    : _id(id.empty() ? MediaStreamRandomId() : std::wstring(id)) {
    _UpdateHash();
}

void MediaStreamDesc::ClearStreamId() {
    _id.clear();
    _UpdateHash();
}

const std::wstring& MediaStreamDesc::SetRandomStreamId() {
    _id = MediaStreamRandomId();
    _UpdateHash();
    return _id;
}

const std::wstring& MediaStreamDesc::SetStreamId(std::wstring_view id) {
    _id.assign(id);
    _UpdateHash();
    return _id;
}

void MediaStreamDesc::_UpdateHash() {
    _hash = std::hash<std::wstring>{}(_id);
}

// ---- MediaStreamID

MediaStreamID::MediaStreamID(std::wstring_view id) : _desc(std::make_shared<MediaStreamDesc>(id)) {}

const std::wstring& MediaStreamID::GetStreamId() const {
    static const std::wstring empty;
    return _desc ? _desc->GetStreamId() : empty;
}

const std::wstring& MediaStreamID::SetStreamId(std::wstring_view id) {
    auto desc = std::make_shared<MediaStreamDesc>();
    desc->SetStreamId(id);
    _desc = std::move(desc);
    return _desc->GetStreamId();
}

const std::wstring& MediaStreamID::SetRandomStreamId() {
    _desc = std::make_shared<MediaStreamDesc>();
    return _desc->GetStreamId();
}

void MediaStreamID::ClearStreamIdUnsafe() {
    if (_desc)
        _desc->ClearStreamId();
}

const std::wstring& MediaStreamID::SetStreamIdUnsafe(std::wstring_view id) {
    if (!_desc)
        return SetStreamId(id);
    return _desc->SetStreamId(id);
}

const std::wstring& MediaStreamID::SetRandomStreamIdUnsafe() {
    if (!_desc)
        return SetRandomStreamId();
    return _desc->SetRandomStreamId();
}

MediaStreamID MediaStreamID::Clone() const {
    MediaStreamID clone;
    if (_desc)
        clone._desc = std::make_shared<MediaStreamDesc>(*_desc);
    return clone;
}

bool MediaStreamID::operator==(const MediaStreamID& other) const {
    if (this == &other)
        return true;
    if (!_desc || !other._desc)
        return !_desc && !other._desc;
    return _desc->GetHash() == other._desc->GetHash();
}

bool MediaStreamID::operator<(const MediaStreamID& other) const {
    if (this == &other)
        return false;
    if (!_desc)
        return other._desc != nullptr;
    if (!other._desc)
        return false;
    return _desc->GetHash() < other._desc->GetHash();
}

}  // namespace media
