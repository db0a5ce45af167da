// Hooks for the modules of the media library that other parts of the system own: media files
// and FFmpeg. Each pair is
// a placeholder that does nothing; the owner of a module replaces its pair here with the real
// functions in its own source file.

#include "_libmediaelem-modules.h"

namespace media::impl {

// ---- media files: hook until the FFmpeg reader is built
void init_module_lavx_mediafile() {}
void term_module_lavx_mediafile() {}

}  // namespace media::impl
