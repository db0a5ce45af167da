/*
 * Builds the three panel fonts from a folder and keeps one shared set, which RPtr::Get makes under
 * a lock on first use and later hands out without locking.
 */
#include "panel/ScreenResources.h"

#include "env/Environment.h"
#include "fs/path_helpers.h"
#include "graphics/QmScreen.h"

namespace VexoPlayer::Screen {

namespace screen_resources {

std::wstring WorkingResourcesFolder() {
    Environment env;
    return fs::EnsureTrailingSlash(std::wstring(env->GetWorkingPath())) + L"resources/";
}

}  // namespace screen_resources

Resources::Resources() : Resources(screen_resources::WorkingResourcesFolder()) {}

Resources::Resources(std::wstring folder_) : folder(std::move(folder_)) {
    using DotMatrix::Graphics::FontEncoding;
    using DotMatrix::Graphics::FontFactory;
    // The file name is appended as it is: a folder "res" without its separator would give
    // "resfont-small.bmp".
    smallFont = FontFactory::CreateFont_(L"small", folder + L"font-small.bmp", 6, 8, 8, FontEncoding::Windows1251);
    midFont = FontFactory::CreateFont_(L"mid", folder + L"font-mid.bmp", 8, 12, 12, FontEncoding::Windows1251);
    bigFont = FontFactory::CreateFont_(L"big", folder + L"font-big.bmp", 12, 16, 16, FontEncoding::Windows1251);
}

std::unique_ptr<Resources> RPtr::_ptr;
std::mutex RPtr::_mtx;
std::atomic<const Resources*> RPtr::_ready{nullptr};

const Resources& RPtr::Get() {
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // finished fonts.
    if (const Resources* made = _ready.load(std::memory_order_acquire))
        return *made;
    std::lock_guard<std::mutex> lock(_mtx);
    // Asked again under the lock, as another thread may have made the object while this one
    // waited.
    if (!_ptr) {
        _ptr = std::make_unique<Resources>();
        _ready.store(_ptr.get(), std::memory_order_release);
    }
    return *_ptr;
}

}  // namespace VexoPlayer::Screen
