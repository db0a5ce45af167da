#pragma once

// Use of the audio system from a source file: the file's own handle keeps the system alive from
// its first use until the process exits; code makes further short-lived handles as it needs.

#include "audiodevs/i-audio-system.h"

namespace media {

static IAudioSystemPtr static_ptr_to_my_singleton_IAudioSystem;

}  // namespace media
