/*
 * Builds the table of memory layouts for raster video frames and converts the three layout enums
 * to and from text. Module initialisation creates the name tables, then composes one record per
 * codec type in a helper class derived from the public struct and copies it into the global array.
 * Lookups afterwards read that array and the name table pointers without a lock, so initialisation
 * has to finish before other threads ask and termination has to wait until they have stopped.
 * Outside that span the text functions fall back to fixed results.
 */
#include "raster-image-layout.h"

#include <cstring>

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "text/EnumConvert.h"

namespace media {

RasterImageLayoutInfo raster_image_layout_data[kRasterLayoutTableSize];

namespace {

const impl::LibraryInitTerm raster_image_layout_library_holder;

// Owned here and null outside the span between module initialisation and termination; the helpers
// below test for null on each call.
cmn::EnumConvert* chroma_subsampling_convertor = nullptr;
cmn::EnumConvert* pixel_component_convertor = nullptr;
cmn::EnumConvert* raster_layout_convertor = nullptr;

// Without a table the result refers to the fallback itself, so callers pass a string that outlives
// the returned reference.
const std::wstring& RasterNameOr(const cmn::EnumConvert* table, uint32_t value,
                                 const std::wstring& fallback) {
    return table ? table->ValueToName(value) : fallback;
}

// E{} is the enumerator with value 0, so an unknown name and a missing table give the same answer.
template <class E>
E RasterValueOf(const cmn::EnumConvert* table, const std::wstring& name) {
    return table ? table->ToValue(name, E{}) : E{};
}

}  // namespace

// The record with the functions that write each codec type's row.
class _RasterImageLayoutInfo : public RasterImageLayoutInfo {
public:
    // Clearing first leaves unused plane and component slots at zero. A type without a case keeps
    // the all-zero record, whose numPlanes of 0 marks it as not raster.
    void _Init(VideoCodecType type) {
        Clear();
        switch (type) {
        case VideoCodecType::BGR24: return _Init_BGR24();
        case VideoCodecType::RGB24: return _Init_RGB24();
        case VideoCodecType::BGRA32: return _Init_BGRA32();
        case VideoCodecType::RGBA32: return _Init_RGBA32();
        case VideoCodecType::YUV444P: return _Init_YUV444P();
        case VideoCodecType::YUYV422: return _Init_YUYV422();
        case VideoCodecType::YUV422P: return _Init_YUV422P();
        case VideoCodecType::YUV420P: return _Init_YUV420P();
        case VideoCodecType::YUV411P: return _Init_YUV411P();
        case VideoCodecType::YUV410P: return _Init_YUV410P();
        case VideoCodecType::YUV420NV12: return _Init_YUV420NV12();
        case VideoCodecType::YUV420NV21: return _Init_YUV420NV21();
        default: return;
        }
    }

private:
    using PC = PixelComponent;

    void _Head(ChromaSubsampling cs, RasterLayout layout, uint32_t planes, uint32_t comps) {
        chromaSubsampling = cs;
        rasterLayout = layout;
        numPlanes = planes;
        numComponents = comps;
    }
    // The last value is lineAlignment, which is 1 for every plane described here.
    void _Plane(uint32_t i, PC c, uint32_t bytes, uint32_t uw, uint32_t uh) {
        planes[i] = {c, bytes, uw, uh, 1};
    }
    void _Comp(uint32_t i, PC c, uint32_t plane, uint32_t offset, uint32_t size = 1) {
        components[i] = {c, plane, offset, size};
    }

    // One packed plane of 1×1 units; the components in the order of the type's name.
    void _Packed(uint32_t bytes, PC c0, PC c1, PC c2, PC c3 = PC::Unused) {
        // Each component takes one byte, so the byte count doubles as the component count. BGRA32
        // passes 4 and gets B, G, R, A at offsets 0 to 3; with 3 bytes the loop ends before the
        // unused fourth entry.
        _Head(ChromaSubsampling::Undefined, RasterLayout::Single, 1, bytes);
        _Plane(0, PC::RGB, bytes, 1, 1);
        const PC comps[] = {c0, c1, c2, c3};
        for (uint32_t i = 0; i < bytes; ++i)
            _Comp(i, comps[i], 0, i);
    }
    // Y, Cb and Cr in three planes, chroma units covering uw×uh pixels.
    void _ThreePlanes(ChromaSubsampling cs, uint32_t uw, uint32_t uh) {
        // With 2x2 chroma units, four pixels take 4 bytes of Y and one each of Cb and Cr: 6 bytes,
        // or 1.5 per pixel.
        _Head(cs, RasterLayout::Planar, 3, 3);
        _Plane(0, PC::Y, 1, 1, 1);
        _Plane(1, PC::Cb, 1, uw, uh);
        _Plane(2, PC::Cr, 1, uw, uh);
        _Comp(0, PC::Y, 0, 0);
        _Comp(1, PC::Cb, 1, 0);
        _Comp(2, PC::Cr, 2, 0);
    }
    // Y plane and one plane of interleaved chroma pairs covering 2×2 pixels.
    void _SemiPlanar(uint32_t cbOffset, uint32_t crOffset) {
        // Three components share two planes: Cb and Cr both lie in plane 1 and differ only in
        // their byte offset, which is all that separates NV12 (0, 1) from NV21 (1, 0).
        _Head(ChromaSubsampling::CS_420, RasterLayout::Planar, 2, 3);
        _Plane(0, PC::Y, 1, 1, 1);
        _Plane(1, PC::CbCr, 2, 2, 2);
        _Comp(0, PC::Y, 0, 0);
        _Comp(1, PC::Cb, 1, cbOffset);
        _Comp(2, PC::Cr, 1, crOffset);
    }

    void _Init_BGR24() { _Packed(3, PC::B, PC::G, PC::R); }
    void _Init_RGB24() { _Packed(3, PC::R, PC::G, PC::B); }
    void _Init_BGRA32() { _Packed(4, PC::B, PC::G, PC::R, PC::A); }
    void _Init_RGBA32() { _Packed(4, PC::R, PC::G, PC::B, PC::A); }
    void _Init_YUV444P() { _ThreePlanes(ChromaSubsampling::CS_444, 1, 1); }
    void _Init_YUYV422() {
        // The packed group is a single component of 4 bytes covering two pixels on one line, 2
        // bytes per pixel; its separate samples have no entries of their own.
        _Head(ChromaSubsampling::CS_422, RasterLayout::Single, 1, 1);
        _Plane(0, PC::YCbCrY, 4, 2, 1);
        _Comp(0, PC::YCbCrY, 0, 0, 4);
    }
    void _Init_YUV422P() { _ThreePlanes(ChromaSubsampling::CS_422, 2, 1); }
    void _Init_YUV420P() { _ThreePlanes(ChromaSubsampling::CS_420, 2, 2); }
    void _Init_YUV411P() { _ThreePlanes(ChromaSubsampling::CS_411, 4, 1); }
    // One chroma sample per 4x4 block, as FFmpeg and every source of such frames store it.
    void _Init_YUV410P() { _ThreePlanes(ChromaSubsampling::CS_410, 4, 4); }
    void _Init_YUV420NV12() { _SemiPlanar(0, 1); }
    void _Init_YUV420NV21() { _SemiPlanar(1, 0); }
};

void RasterImageLayoutInfo::Clear() {
    // Plain zero bytes are valid because the struct holds only enums and integers; a member with a
    // constructor would rule this out.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

void RasterImageLayoutInfo::Set(VideoCodecType type) {
    *this = GetRasterImageLayoutInfo(type);
}

const RasterImageLayoutInfo& GetRasterImageLayoutInfo(VideoCodecType type) {
    // Types from 13 up share record 0, so the returned reference is valid for every input.
    const auto index = static_cast<uint32_t>(type);
    return raster_image_layout_data[index < kRasterLayoutTableSize ? index : 0];
}

namespace impl {

void init_chroma_subsampling_convertor() {
    // The numbers must stay equal to the enumerators of ChromaSubsampling, since values are cast
    // straight to them.
    chroma_subsampling_convertor = new cmn::EnumConvert({
        {0, L"Undefined"}, {1, L"4:4:4"}, {2, L"4:2:2"}, {3, L"4:2:0"}, {4, L"4:1:1"}, {5, L"4:1:0"},
    });
}

void init_pixel_component_convertor() {
    pixel_component_convertor = new cmn::EnumConvert({
        {0, L"Unused"}, {1, L"A"}, {2, L"Y"}, {3, L"Cb"}, {4, L"Cr"}, {5, L"CbCr"},
        {6, L"YCbCrY"}, {7, L"R"}, {8, L"G"}, {9, L"B"}, {10, L"RGB"}, {11, L"RGBA"},
    });
}

// Pair each call with term_module_raster_image_layout, which frees the three name tables allocated
// here.
void init_module_raster_image_layout() {
    init_chroma_subsampling_convertor();
    init_pixel_component_convertor();
    raster_layout_convertor = new cmn::EnumConvert({
        {0, L"Unused"}, {1, L"Single"}, {2, L"TwoLines"}, {3, L"Planar"},
    });
    for (auto& record : raster_image_layout_data)
        record.Clear();
    // Starts at 1 so that record 0 stays zero as the answer for types out of range.
    for (uint32_t t = 1; t < kRasterLayoutTableSize; ++t) {
        _RasterImageLayoutInfo row;
        row._Init(static_cast<VideoCodecType>(t));
        // Copies only the base part, which is the whole record: the derived class adds functions
        // and no data.
        raster_image_layout_data[t] = row;
    }
}

// The pointers are reset so that later text lookups take the fallback instead of reading freed
// tables. The layout records stay filled.
void term_module_raster_image_layout() {
    delete raster_layout_convertor;
    delete pixel_component_convertor;
    delete chroma_subsampling_convertor;
    raster_layout_convertor = nullptr;
    pixel_component_convertor = nullptr;
    chroma_subsampling_convertor = nullptr;
}

}  // namespace impl

const std::wstring& ChromaSubsamplingToStr(ChromaSubsampling value) {
    static const std::wstring undefined = L"Undefined";
    return RasterNameOr(chroma_subsampling_convertor, uint32_t(value), undefined);
}

const std::wstring& PixelComponentToStr(PixelComponent value) {
    static const std::wstring unused = L"Unused";
    return RasterNameOr(pixel_component_convertor, uint32_t(value), unused);
}

const std::wstring& RasterLayoutToStr(RasterLayout value) {
    static const std::wstring unused = L"Unused";
    return RasterNameOr(raster_layout_convertor, uint32_t(value), unused);
}

ChromaSubsampling StrToChromaSubsampling(const std::wstring& name) {
    return RasterValueOf<ChromaSubsampling>(chroma_subsampling_convertor, name);
}

PixelComponent StrToPixelComponent(const std::wstring& name) {
    return RasterValueOf<PixelComponent>(pixel_component_convertor, name);
}

RasterLayout StrToRasterLayout(const std::wstring& name) {
    return RasterValueOf<RasterLayout>(raster_layout_convertor, name);
}

}  // namespace media
