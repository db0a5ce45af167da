/*
 * Turns colour space values into names and back, sorts them into RGB and YUV kinds, and routes
 * pixel pairs to a converter with the matching luma weights. The name table and the four
 * converters are file-wide objects that init_module_color_space creates and
 * term_module_color_space deletes. The name lookups and BGR2YUYV test their pointer for null first
 * and fall back to a fixed result; the kind checks look only at the number and need no
 * initialisation.
 */
#include "color-space.h"

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "image/color_space_converter.h"
#include "text/EnumConvert.h"

namespace media {

namespace {

const impl::LibraryInitTerm color_space_library_holder;

cmn::EnumConvert* ColorSpaceConvertor = nullptr;
image::ColorSpaceConverter* csc601 = nullptr;
image::ColorSpaceConverter* csc709 = nullptr;
image::ColorSpaceConverter* csc2020 = nullptr;
image::ColorSpaceConverter* cscJPEG = nullptr;

}  // namespace

namespace impl {

void init_color_space_name_convertor() {
    ColorSpaceConvertor = new cmn::EnumConvert({
        {0, L"Undefined"},
        {1, L"RGB"},
        {2, L"BT_601"},
        {3, L"BT_709"},
        {4, L"BT_2020"},
        {5, L"FCC"},
        {6, L"SMPTE240"},
        {7, L"JPEG"},
    });
}

void init_module_color_space() {
    init_color_space_name_convertor();
    // The two numbers are the red and blue luma weights; green is what remains of 1, for BT.601 1
    // - 0.299 - 0.114 = 0.587. JPEG has the same weights and differs only in the flag.
    csc601 = new image::ColorSpaceConverter(0.299, 0.114, false);
    csc709 = new image::ColorSpaceConverter(0.2126, 0.0722, false);
    csc2020 = new image::ColorSpaceConverter(0.2627, 0.0593, false);
    cscJPEG = new image::ColorSpaceConverter(0.299, 0.114, true);
}

void term_module_color_space() {
    delete cscJPEG;
    delete csc2020;
    delete csc709;
    delete csc601;
    delete ColorSpaceConvertor;
    // Cleared after deletion so that later calls see null and take their fallback instead of using
    // freed objects.
    cscJPEG = csc2020 = csc709 = csc601 = nullptr;
    ColorSpaceConvertor = nullptr;
}

}  // namespace impl

const std::wstring& ColorSpaceToStr(ColorSpace cs) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::wstring undefined = L"Undefined";
    if (!ColorSpaceConvertor)
        return undefined;
    return ColorSpaceConvertor->ToName(cs);
}

ColorSpace StrToColorSpace(const std::wstring& name) {
    if (!ColorSpaceConvertor)
        return ColorSpace::Undefined;
    return ColorSpaceConvertor->ToValue(name, ColorSpace::Undefined);
}

bool IsValidColorSpace(ColorSpace cs) {
    return static_cast<uint32_t>(cs) <= 7;
}

bool IsYuvColorSpace(ColorSpace cs) {
    const auto v = static_cast<uint32_t>(cs);
    return v >= 2 && v <= 7;
}

bool IsRgbColorSpace(ColorSpace cs) {
    return static_cast<uint32_t>(cs) <= 1;
}

unsigned BGR2YUYV(ColorSpace cs, unsigned pixel1, unsigned pixel2) {
    const image::ColorSpaceConverter* csc = nullptr;
    switch (cs) {
    case ColorSpace::BT_601:
    case ColorSpace::FCC:
        csc = csc601;
        break;
    case ColorSpace::BT_709:
    case ColorSpace::SMPTE240:
        csc = csc709;
        break;
    case ColorSpace::BT_2020:
        csc = csc2020;
        break;
    case ColorSpace::JPEG:
        csc = cscJPEG;
        break;
    default:
        break;
    }
    // Outside the library's lifetime there is no converter: no colour rather than a crash.
    if (!csc)
        return 0xFFFFFFFFu;
    return csc->BGR2YUYV(pixel1, pixel2);
}

}  // namespace media
