// Hooks for the modules of the media library that other parts of the system own: blocks of
// elements. Each pair is
// a placeholder that does nothing; the owner of a module replaces its pair here with the real
// functions in its own source file.

#include "_libmediaelem-modules.h"

namespace media::impl {

// ---- blocks of elements: hook until their name tables are built
void init_module_media_elem_block() {}
void term_module_media_elem_block() {}

}  // namespace media::impl
