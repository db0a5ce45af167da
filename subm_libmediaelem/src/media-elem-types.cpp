/*
 * Translates the playlist enumerations to and from their names through three lookup tables. The
 * init functions build the tables and the term functions delete them and set the pointers back to
 * null. The public functions go through two templates that test the pointer first, so calls
 * outside that window get a fixed answer.
 */
#include "media-elem-types.h"

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_elem_types_library_holder;

// Null is a constant initial value, so the pointers are already valid to test while other static
// objects are still being constructed.
cmn::EnumConvert* FadeTypeEnumConvertor = nullptr;
cmn::EnumConvert* MediaElemTypeEnumConvertor = nullptr;
cmn::EnumConvert* PhonoElemTypeEnumConvertor = nullptr;

template <class E>
const std::wstring& MediaElemTypesToName(const cmn::EnumConvert* table, E value,
                                         const std::wstring& zeroName) {
    return table ? table->ToName(value) : zeroName;
}

// E{} is the enumerator 0; it serves both for an unknown name and for a missing table.
template <class E>
E MediaElemTypesFromName(const cmn::EnumConvert* table, const std::wstring& name) {
    return table ? table->ToValue(name, E{}) : E{};
}

}  // namespace

namespace impl {

// Call it once per matching term call, as a second call would overwrite the pointer and leak the
// first table.
void init_module_gain_type() {
    FadeTypeEnumConvertor = new cmn::EnumConvert(CMN_ENUM_NAMES(MEDIA_FADE_TYPE_LIST));
}

void term_module_gain_type() {
    delete FadeTypeEnumConvertor;
    // Setting null after the delete makes later lookups take the fallback and not read freed
    // memory.
    FadeTypeEnumConvertor = nullptr;
}

void init_media_phono_type_dictionary() {
    PhonoElemTypeEnumConvertor = new cmn::EnumConvert(CMN_ENUM_NAMES(MEDIA_PHONO_ELEM_TYPE_LIST));
}

// Also builds the phonogram table; term_module_media_elem frees both, so the two calls form a
// pair.
void init_module_media_elem() {
    MediaElemTypeEnumConvertor = new cmn::EnumConvert(CMN_ENUM_NAMES(MEDIA_ELEM_TYPE_LIST));
    init_media_phono_type_dictionary();
}

void term_module_media_elem() {
    delete PhonoElemTypeEnumConvertor;
    delete MediaElemTypeEnumConvertor;
    PhonoElemTypeEnumConvertor = nullptr;
    MediaElemTypeEnumConvertor = nullptr;
}

}  // namespace impl

const std::wstring& FadeTypeToName(FadeType value) {
    // Never freed, so that it outlives the tables even during static destruction.
    static const std::wstring& zeroName = *new std::wstring(L"None");
    return MediaElemTypesToName(FadeTypeEnumConvertor, value, zeroName);
}
const std::wstring& MediaElemTypeToName(MediaElemType value) {
    // Never freed, so that it outlives the tables even during static destruction.
    static const std::wstring& zeroName = *new std::wstring(L"Invalid");
    return MediaElemTypesToName(MediaElemTypeEnumConvertor, value, zeroName);
}
const std::wstring& PhonoElemTypeToName(PhonoElemType value) {
    // Never freed, so that it outlives the tables even during static destruction.
    static const std::wstring& zeroName = *new std::wstring(L"Undefined");
    return MediaElemTypesToName(PhonoElemTypeEnumConvertor, value, zeroName);
}

// The text "None" and an unknown text give the same result, so a caller cannot tell them apart.
FadeType FadeTypeNameToEnum(const std::wstring& name) {
    return MediaElemTypesFromName<FadeType>(FadeTypeEnumConvertor, name);
}
MediaElemType MediaElemTypeNameToEnum(const std::wstring& name) {
    return MediaElemTypesFromName<MediaElemType>(MediaElemTypeEnumConvertor, name);
}
PhonoElemType PhonoElemTypeNameToEnum(const std::wstring& name) {
    return MediaElemTypesFromName<PhonoElemType>(PhonoElemTypeEnumConvertor, name);
}

}  // namespace media
