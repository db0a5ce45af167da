// The process-wide factory that opens a media file by its path: it opens the file once and
// offers it to each reader's probe in turn until one accepts it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "fs/FileSystem.h"
#include "mediafile/lavx-media-file.h"
#include "mediafile/mpeg-v1-audio-file.h"
#include "mediafile/riff-wave-audio-file.h"

namespace media {

// Keeps nothing but the fixed probe list, so one instance serves every call. A probe answers with
// a media file object, or with an empty pointer to pass the file on.
class MediaFileFactory {
public:
    using ReadCallback = std::function<bool(uint64_t, void*, uint64_t)>;
    using Probe = std::shared_ptr<IMediaFile> (*)(fs::IFile*, const std::wstring&, uint64_t, const ReadCallback&);

    // The list order is the order of asking, and the first acceptance ends the search. The FFmpeg
    // reader takes many kinds of file, so it has to stand after the two specialised ones.
    MediaFileFactory()
        : _probes{&RiffWaveAudioFile::CheckFileAndCreateFileObject, &MpegV1AudioFile::CheckFileAndCreateFileObject,
                  &LavxMediaFile::CheckFileAndCreateFileObject} {}
    virtual ~MediaFileFactory() = default;

    std::shared_ptr<IMediaFile> BuildInterface(const std::wstring& path) const;

private:
    const std::vector<Probe> _probes;
};

namespace {

const impl::LibraryInitTerm media_file_factory_library_holder;

MediaFileFactory* media_file_factory_instance = nullptr;

}  // namespace

std::shared_ptr<IMediaFile> MediaFileFactory::BuildInterface(const std::wstring& path) const {
    fs::IFile* file = fs::FsPointer()->OpenFile(path.c_str(), fs::kOpenRead, 0);
    if (!file)
        return {};
    uint64_t size = 0;
    if (!file->GetSize(size) || size == 0) {
        fs::Destroy(file);
        return {};
    }
    // Reads exactly the asked range or fails. The first test catches a sum that wraps: offset
    // 2^64-1 plus length 2 gives 1, which is below the offset.
    const ReadCallback read = [file, size](uint64_t offset, void* buffer, uint64_t length) {
        if (offset + length < offset || offset + length > size || file == nullptr || length > UINT32_MAX)
            return false;
        uint32_t done = 0;
        return file->SetPointer(offset, 0) && file->Read(buffer, static_cast<uint32_t>(length), done) &&
               done == length;
    };
    // A probe that accepts keeps the file, which the media file object then destroys. One that
    // refuses must leave it open, because the next probe and the Destroy below still use it.
    for (Probe probe : _probes) {
        if (auto media = probe(file, path, size, read))
            return media;
    }
    fs::Destroy(file);
    return {};
}

std::shared_ptr<IMediaFile> OpenMediaFile(const std::wstring& path) {
    const impl::LibraryInitTerm hold;
    return media_file_factory_instance ? media_file_factory_instance->BuildInterface(path) : nullptr;
}

namespace impl {

void init_module_media_file_factory() {
    media_file_factory_instance = new MediaFileFactory();
}

void term_module_media_file_factory() {
    delete media_file_factory_instance;
    media_file_factory_instance = nullptr;
}

}  // namespace impl

}  // namespace media
