#pragma once

// Internal: the modules of the media library in the order they initialise, and the counted
// sequence that runs them. Tests drive ModuleSequence with tables of their own.

#include <cstddef>
#include <span>

namespace os::sync {
class SingleInitAndSingleTerm;
}

namespace media::impl {

struct ModuleEntry {
    const char* name;
    void (*init)();
    void (*term)();
};

// Runs every init function in table order for the first holder and every term function in
// reverse order for the last; holders may come and go on any thread.
class ModuleSequence {
public:
    constexpr ModuleSequence(std::span<const ModuleEntry> modules, os::sync::SingleInitAndSingleTerm& guard)
        : _modules(modules), _guard(guard) {}

    void Acquire() const;
    // True when this release ran the term sequence.
    bool Release() const;

private:
    std::span<const ModuleEntry> _modules;
    os::sync::SingleInitAndSingleTerm& _guard;
};

// The library's own table, in initialisation order.
std::span<const ModuleEntry> LibraryModules();

// Module functions. Those of modules that other parts of the system own are hooks in
// _libmediaelem-module-hooks.cpp until their owners provide them.
void init_module_media_format();
void term_module_media_format();
void init_module_audio_format();
void term_module_audio_format();
void init_module_audio_format_mpeg1();
void term_module_audio_format_mpeg1();
void init_module_color_space();
void term_module_color_space();
void init_module_video_codec_type();
void term_module_video_codec_type();
void init_module_raster_image_layout();
void term_module_raster_image_layout();
void init_module_video_format();
void term_module_video_format();
void init_module_audio_buffer();
void term_module_audio_buffer();
void init_module_video_buffer();
void term_module_video_buffer();
void init_module_gain_type();
void term_module_gain_type();
void init_module_media_metadata();
void term_module_media_metadata();
void init_module_media_elem();
void term_module_media_elem();
void init_module_media_elem_block();
void term_module_media_elem_block();
void init_module_media_file_factory();
void term_module_media_file_factory();
void init_module_lavx_mediafile();
void term_module_lavx_mediafile();
void init_module_buffer_preloader();
void term_module_buffer_preloader();

}  // namespace media::impl
