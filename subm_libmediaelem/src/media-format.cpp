/*
 * Maps media types to and from their JSON names through one shared table that exists only between
 * module init and term. Outside that span lookups answer Undefined. Formats write their type name
 * and, on reading, only compare it.
 */
#include "media-format.h"

#include "_libmediaelem-modules.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_format_library_holder;

cmn::EnumConvert* MediaTypeStringConvertor = nullptr;

}  // namespace

namespace impl {

void init_module_media_format() {
    MediaTypeStringConvertor = new cmn::EnumConvert({{0, L"Undefined"}, {1, L"Audio"}, {2, L"Video"}});
}

void term_module_media_format() {
    delete MediaTypeStringConvertor;
    // Lookups test this pointer, so clearing it keeps late calls off the deleted table.
    MediaTypeStringConvertor = nullptr;
}

}  // namespace impl

const std::wstring& MediaTypeToName(MediaType type) {
    // Static because the caller receives a reference that must outlive the call.
    static const std::wstring undefined = L"Undefined";
    if (!MediaTypeStringConvertor)
        return undefined;
    return MediaTypeStringConvertor->ToName(type);
}

MediaType MediaTypeByName(const std::wstring& name) {
    if (!MediaTypeStringConvertor)
        return MediaType::Undefined;
    return MediaTypeStringConvertor->ToValue(name, MediaType::Undefined);
}

void MediaFormat::GetToJson(JSON::Value& value) const {
    value[L"MediaType"] = MediaTypeToName(_mediaType);
}

bool MediaFormat::SetFromJson(const JSON::Value& value) {
    // A missing name reads as Undefined, so an Audio format then answers false.
    return TypeFromJson(value) == _mediaType;
}

MediaType MediaFormat::TypeFromJson(const JSON::Value& value) {
    return MediaTypeByName(value.TryGet<std::wstring>(L"MediaType", L"Undefined"));
}

}  // namespace media
