#pragma once
// The file cache as the element model sees it: an element opened for playback asks it for the path
// of the local copy of its file.
#include "filekeeper/IFileKeeper.h"

namespace media {
using IFileKeeper = ::IFileKeeper;
}  // namespace media
