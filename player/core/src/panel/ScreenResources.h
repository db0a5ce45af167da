#pragma once

// The front panel's process-wide screen resources: the three glyph-sheet fonts "small", "mid"
// and "big", read once per process from "resources/" under the working path.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace DotMatrix::Graphics {
class Font;
}

namespace VexoPlayer::Screen {

class Resources {
public:
    // The working path's "resources/" folder.
    Resources();
    // The sheets of another folder (ending in a separator). A sheet that cannot be read still
    // gives its font, which then draws blank glyphs.
    explicit Resources(std::wstring folder);

    std::wstring folder;
    std::shared_ptr<DotMatrix::Graphics::Font> smallFont;
    std::shared_ptr<DotMatrix::Graphics::Font> midFont;
    std::shared_ptr<DotMatrix::Graphics::Font> bigFont;
};

// The one Resources of the process, made by its first use and destroyed at exit.
class RPtr {
public:
    static const Resources& Get();

private:
    static std::unique_ptr<Resources> _ptr;
    static std::mutex _mtx;
    // The made object, for the check before the lock (reading _ptr there would race with the
    // thread that stores it).
    static std::atomic<const Resources*> _ready;
};

}  // namespace VexoPlayer::Screen
