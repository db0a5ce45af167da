#include "_libmediaelem-init.h"

#include <iterator>

#include "_libmediaelem-modules.h"
#include "os/SingleInitAndSingleTerm.h"

namespace media::impl {

namespace {

// Constant-initialised and with a trivial destructor: usable by the earliest static holder of
// the process and still usable while the statics of other files are destroyed at exit.
constinit os::sync::SingleInitAndSingleTerm singlecall_proxy;

constexpr ModuleEntry kLibraryModules[] = {
    {"media_format", init_module_media_format, term_module_media_format},
    {"audio_format", init_module_audio_format, term_module_audio_format},
    {"audio_format_mpeg1", init_module_audio_format_mpeg1, term_module_audio_format_mpeg1},
    {"color_space", init_module_color_space, term_module_color_space},
    {"video_codec_type", init_module_video_codec_type, term_module_video_codec_type},
    {"raster_image_layout", init_module_raster_image_layout, term_module_raster_image_layout},
    {"video_format", init_module_video_format, term_module_video_format},
    {"audio_buffer", init_module_audio_buffer, term_module_audio_buffer},
    {"video_buffer", init_module_video_buffer, term_module_video_buffer},
    {"gain_type", init_module_gain_type, term_module_gain_type},
    {"media_metadata", init_module_media_metadata, term_module_media_metadata},
    {"media_elem", init_module_media_elem, term_module_media_elem},
    {"media_elem_block", init_module_media_elem_block, term_module_media_elem_block},
    {"media_file_factory", init_module_media_file_factory, term_module_media_file_factory},
    {"lavx_mediafile", init_module_lavx_mediafile, term_module_lavx_mediafile},
    {"buffer_preloader", init_module_buffer_preloader, term_module_buffer_preloader},
};

constinit const ModuleSequence library_sequence(kLibraryModules, singlecall_proxy);

// This file's own holder.
const LibraryInitTerm libmediaelem_init_holder;

}  // namespace

void ModuleSequence::Acquire() const {
    _guard.CallOnceFirstTime([this] {
        for (const ModuleEntry& m : _modules)
            m.init();
    });
}

bool ModuleSequence::Release() const {
    return _guard.CallOnceLastTime([this] {
        for (auto it = _modules.rbegin(); it != _modules.rend(); ++it)
            it->term();
    });
}

std::span<const ModuleEntry> LibraryModules() {
    return kLibraryModules;
}

void LibraryInitTerm::LibraryInit() {
    library_sequence.Acquire();
}

void LibraryInitTerm::LibraryTerm() noexcept {
    library_sequence.Release();
}

bool LibraryInitTerm::IsLibraryInitialized() {
    return singlecall_proxy.IsInitialized();
}

}  // namespace media::impl
