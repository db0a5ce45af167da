/*
 * Carries the part of reading a media file that does not depend on the container: channels,
 * processing chains, the time-ordered queue, seeking and raw file access. A concrete reader
 * supplies hooks for finding streams, decoding and positioning. Reading is a pull: the file asks
 * each channel's chain, the chain asks the channel at its source end, and the channel asks the
 * reader's hook for decoded data. The results wait in one queue keyed by start time, and the
 * earliest leaves first. Opening comes first, then streaming setup per channel, then reading; a
 * seek empties queue and chains before the prerollers get their new target.
 */
#include "mediafile/media-file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <tuple>
#include <utility>

#include "audio-format.h"
#include "audio-stream-resampler.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/FileSystem.h"
#include "media-buffer-take.h"
#include "media-format.h"
#include "media-metadata.h"
#include "processing-chain-factories.h"
#include "stats/Statistics.h"
#include "time/hrt.h"
#include "time/TimeVal.h"
#include "video-codec-type.h"
#include "video-format.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_file_base_library_holder;

// Limits the work of one GetMediaData call. If ten cycles bring nothing, the call returns an empty
// buffer, so an empty result alone does not prove that the file has ended.
constexpr int kMediaFileMaxFillCycles = 10;
// How far ahead of a lagging stream the others are read. A stream that has ended (or pauses)
// lags for ever: without this bound the queue would take in the other streams until the file
// ends. Wider than the interleaving of ordinary files; elements bound it as well (short audio
// buffers, many frames per second).
constexpr int64_t kMediaFileMaxQueueSpanUs = 1000000;
constexpr size_t kMediaFileMaxQueueElems = 128;
// What GetMediaDuration returns when no channel has a valid duration.
constexpr double kMediaFileNoDuration = -9999;
// Appears only in the log record of a refused position, where no usable time exists.
constexpr double kMediaFileInvalidSeekSeconds = -99999;
// Marks the noted file offset as not known; ReadRawFileBytes then asks the file for it.
constexpr uint64_t kMediaFileUnknownOffset = ~uint64_t(0);

std::wstring MediaFileQuoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

// The preroller sits right below the decoder, or right above the channel without one, so it
// always sees decoded buffers at the source rate.
template <class Decoder, class Preroller>
void MediaFileInsertPreroller(std::shared_ptr<IMediaSource>& chain, const std::shared_ptr<Preroller>& preroller,
                              const MediaStreamID& streamId, MediaType type) {
    // CreatePreroller makes none for a channel without a valid origin format; the chain then stays
    // as it was built.
    if (!preroller)
        return;
    std::shared_ptr<IMediaProcessor> above;
    std::shared_ptr<IMediaSource> node = chain;
    // Walks from the head of the chain towards the source and stops at the first decoder, or at
    // the first node that is no processor, which is the channel. With a decoder, resampler -
    // decoder - channel becomes resampler - preroller - decoder - channel.
    while (node) {
        auto processor = Cast<IMediaProcessor>(node);
        if (!processor || node->operator Decoder*() != nullptr) {
            // Nothing lies above the node found, so the preroller becomes the new head. The chain
            // is taken by reference for this reason: the caller's procChain has to change with it.
            if (!above)
                chain = preroller;
            else
                above->ConnectMediaSource(preroller);
            preroller->ConnectMediaSource(node);
            preroller->SelectStreamToProcess(streamId, type);
            return;
        }
        above = processor;
        node = processor->QueryMediaSource();
    }
}

// A node that holds frames back (the resampler's filter and its last part block) gives them out
// once it knows its input has ended.
void MediaFileSendEndOfInput(const std::shared_ptr<IMediaSource>& chain) {
    // Goes from the head down to the channel, which is no processor and ends the walk. Every
    // resampler on the way is told, not just the first.
    std::shared_ptr<IMediaSource> node = chain;
    while (auto processor = Cast<IMediaProcessor>(node)) {
        if (auto resampler = Cast<IAudioStreamResampler>(node))
            resampler->EndOfInput();
        node = processor->QueryMediaSource();
    }
}

void MediaFileClearChainState(const std::shared_ptr<IMediaSource>& chain) {
    std::shared_ptr<IMediaSource> node = chain;
    while (auto processor = Cast<IMediaProcessor>(node)) {
        processor->ClearProcessingState();
        node = processor->QueryMediaSource();
    }
}

// The first channel whose stream ID text equals the given one; null for a cleared ID.
template <class Channel>
Channel* MediaFileFindStream(const std::vector<std::shared_ptr<Channel>>& channels, const MediaStreamID& id) {
    if (id.IsCleared())
        return nullptr;
    for (const auto& channel : channels) {
        if (!channel->streamId.IsCleared() && channel->streamId.GetStreamId() == id.GetStreamId())
            return channel.get();
    }
    return nullptr;
}

template <class Channel, class Getter>
auto MediaFileChannelValue(const std::vector<std::shared_ptr<Channel>>& channels, uint64_t index, Getter get)
    -> decltype(get(*channels[0])) {
    using Value = decltype(get(*channels[0]));
    // An index out of range gives a default-made value instead of an error, which for the format
    // getters is a null pointer.
    return index < channels.size() ? get(*channels[index]) : Value();
}

AudioPosition MediaFileEndOf(const AudioBuffer& buffer) {
    return buffer.GetEndingAudioPosition();
}

VideoPosition MediaFileEndOf(const VideoBuffer& buffer) {
    return buffer.GetEndingVideoPosition();
}

// One pass of a fill cycle over the channels of one kind: one buffer per channel, or every
// buffer a chain gives until it gives none.
template <class Channel, class Queue, class Member>
void MediaFileFillPass(const std::vector<std::shared_ptr<Channel>>& channels, Queue& queue,
                       typename Queue::node_type& spare, bool untilEmpty, Member member) {
    for (size_t i = 0; i < channels.size(); ++i) {
        auto& channel = *channels[i];
        for (;;) {
            // A channel that was not set up for streaming has no chain; it yields an empty buffer
            // and the pass moves on to the next channel.
            MediaBuffer buffer = channel.procChain ? channel.procChain->GetMediaData() : MediaBuffer();
            // Notes how far this stream has been decoded. _CheckMediaQueuePosition compares this
            // end with the front of the queue to find a stream that lags.
            if (const auto& own = buffer.*member)
                channel.decodedPosition = MediaFileEndOf(*own);
            if (buffer.IsEmpty())
                break;
            const int64_t key = buffer.GetPosMicroseconds();
            // Filled by moving, no copies of the handles. The element that left the queue last is
            // used again when there is one: a steady stream makes and destroys no element (each
            // would allocate and register with the usage counters).
            if (spare.empty()) {
                // The hint is the place behind queued entries with the same start time, so equal
                // times leave in order of arrival. Since the video pass runs before the audio
                // pass, a picture goes ahead of sound that was read in the same pass pair and
                // starts at the same microsecond.
                auto at = queue.emplace_hint(queue.upper_bound(key), std::piecewise_construct,
                                             std::forward_as_tuple(key), std::forward_as_tuple());
                // The index counts within one kind only: the first video and the first audio
                // channel both store 0. Which of the two is meant follows from the buffer member
                // that is set.
                at->second.streamIndex = i;
                PutMediaBuffer(at->second.buffer, std::move(buffer));
            } else {
                // A key can be changed only while the element is outside the container, which is
                // why the spare is kept as an extracted node. The insert below moves it back in
                // and leaves the spare empty again.
                spare.key() = key;
                spare.mapped().streamIndex = i;
                PutMediaBuffer(spare.mapped().buffer, std::move(buffer));
                queue.insert(queue.upper_bound(key), std::move(spare));
            }
            if (!untilEmpty)
                break;
        }
    }
}

// Every video channel, then every audio channel.
template <class Video, class Audio, class Visit>
void MediaFileEachChannel(const std::vector<std::shared_ptr<Video>>& video,
                          const std::vector<std::shared_ptr<Audio>>& audio, Visit visit) {
    for (const auto& channel : video)
        visit(*channel);
    for (const auto& channel : audio)
        visit(*channel);
}

// The channel's stream stands at the end of the buffer handed out; its time in seconds.
template <class Channel, class Buffer>
double MediaFileAdvanceTo(Channel& channel, const Buffer& buffer) {
    channel.streamPosition = MediaFileEndOf(buffer);
    return channel.streamPosition.GetSeconds();
}

AudioPosition MediaFileStartOf(const AudioFormat& format) {
    // Zero, but carrying the format's own rate, so that values set into it later are counted in
    // that rate.
    return AudioPosition(0, format.GetSampleFrequency());
}

VideoPosition MediaFileStartOf(const VideoFormat& format) {
    return VideoPosition(0, format.GetFrameRate());
}

// The formats a stream can be delivered in.
bool MediaFileStreamable(const AudioFormat& format) {
    return format.IsPcmAudioFormat();
}

bool MediaFileStreamable(const VideoFormat& format) {
    return format.IsRasterVideoFormat();
}

// Appends a channel for a stream of the given format, its origin at 0 with no duration yet.
template <class Channel, class Format>
uint64_t MediaFileAddChannel(std::vector<std::shared_ptr<Channel>>& channels, std::shared_ptr<Channel> channel,
                             const std::shared_ptr<const Format>& format) {
    // The callers create the channel with the current size as its index, so the index it knows and
    // its place in the vector agree. Channels are only appended or all dropped together, which
    // keeps this true.
    const uint64_t index = channels.size();
    channels.push_back(channel);
    // Both clears have to precede the assignments below, since ClearOrigin resets the two formats
    // and the origin times.
    channel->ClearOrigin();
    channel->ClearStreaming();
    channel->originFormat = format;
    // The source format starts out equal to the origin. SetupProcChain builds the chain from it,
    // so a reader whose decoder delivers something else replaces it in its reader hook.
    channel->sourceFormat = format;
    channel->originDuration = MediaFileStartOf(*format);
    channel->originPosition = channel->originDuration;
    return index;
}

// Points every channel's preroller at the target, converted by the kind's own rule.
template <class Channel, class Target>
void MediaFileResetPrerollers(const std::vector<std::shared_ptr<Channel>>& channels, Target target) {
    for (auto& channel : channels) {
        // The target is counted in source units because the preroller sees buffers before any rate
        // conversion. Channels without a preroller, such as those not streaming, are passed over.
        if (channel->sourceFormat && channel->preroller)
            channel->preroller->ResetPreroll(target(*channel->sourceFormat));
    }
}

}  // namespace

// ---- channels ----

namespace {

// What the audio and the video channels differ in besides the types.
template <class Kind>
struct MediaFileChannelOps;

template <>
struct MediaFileChannelOps<MediaFileAudioKind> {
    // Points at the half of a MediaBuffer that this kind fills, which lets the channel's
    // GetMediaData be written once for audio and video.
    static constexpr AudioBufferPtr MediaBuffer::*kMember = &MediaBuffer::audio;
    static constexpr MediaType kType = MediaType::Audio;
    using Decoder = IAudioStreamDecoder;
    static AudioBufferPtr Read(MediaFile& file, uint64_t index) { return file.ReadAudioForChannel(index); }
    static bool IsValid(const AudioFormat& format) { return format.IsValidAudioFormat(); }
    static std::shared_ptr<IAudioPcmPrerollProcessor> MakePreroller() { return CreateAudioPcmPrerollProcessor(); }
    static auto MakeChain(const std::shared_ptr<const AudioFormat>& source, const std::shared_ptr<const AudioFormat>& stream,
                          const MediaStreamID& id, const std::shared_ptr<IMediaSource>& channel) {
        return CreateAudioProcessingChain(source, stream, id, channel);
    }
};

template <>
struct MediaFileChannelOps<MediaFileVideoKind> {
    static constexpr VideoBufferPtr MediaBuffer::*kMember = &MediaBuffer::video;
    static constexpr MediaType kType = MediaType::Video;
    using Decoder = IVideoStreamDecoder;
    static VideoBufferPtr Read(MediaFile& file, uint64_t index) { return file.ReadVideoForChannel(index); }
    static bool IsValid(const VideoFormat& format) { return format.IsValidVideoFormat(); }
    static std::shared_ptr<IVideoPrerollProcessor> MakePreroller() { return CreateVideoPrerollProcessor(); }
    static auto MakeChain(const std::shared_ptr<const VideoFormat>& source, const std::shared_ptr<const VideoFormat>& stream,
                          const MediaStreamID& id, const std::shared_ptr<IMediaSource>& channel) {
        return CreateVideoProcessingChain(source, stream, id, channel);
    }
};

}  // namespace

// The source end of the chain. Buffers that a reader has put aside with _Enqueue go out first,
// oldest first; only when none is left is the file asked to decode more. The stream ID is set even
// when no data came, so callers have to test the buffer for emptiness and not the ID.
template <class Kind>
MediaBuffer _MediaFile_Channel_Impl<Kind>::GetMediaData() {
    using Ops = MediaFileChannelOps<Kind>;
    MediaBuffer result;
    if (!readAhead.empty()) {
        result.*Ops::kMember = std::move(readAhead.front());
        readAhead.pop_front();
    } else if (owner) {
        result.*Ops::kMember = Ops::Read(*owner, streamIndex);
    }
    result.streamId = streamId;
    return result;
}

template <class Kind>
void _MediaFile_Channel_Impl<Kind>::ClearOrigin() {
    // Leaves the times invalid, not zero, so GetMediaDuration passes the channel over until an
    // origin is set again.
    originFormat.reset();
    sourceFormat.reset();
    originPosition.SetInvalid();
    originDuration.SetInvalid();
}

template <class Kind>
void _MediaFile_Channel_Impl<Kind>::ClearStreaming() {
    // Returns the channel to the state before SetupStreaming. With procChain gone the fill passes
    // get nothing from it and the queue check no longer waits for it; the origin side stays, so
    // streaming can be set up again.
    procChain.reset();
    preroller.reset();
    streamFormat.reset();
    streamPosition.SetInvalid();
    streamDuration.SetInvalid();
    decodedPosition.SetInvalid();
    streamId = MediaStreamID();
    readAhead.clear();
    endOfInputSent = false;
}

template <class Kind>
void _MediaFile_Channel_Impl<Kind>::CreatePreroller() {
    // The old one goes first, so a channel whose origin format is missing or invalid ends up with
    // none and not with a stale one.
    preroller.reset();
    if (originFormat && MediaFileChannelOps<Kind>::IsValid(*originFormat))
        preroller = MediaFileChannelOps<Kind>::MakePreroller();
}

// Builds the chain that turns source format into stream format, with the given source at its far
// end; _SetupStreaming passes the channel itself. The stream ID and both formats must be in place
// before the call.
template <class Kind>
bool _MediaFile_Channel_Impl<Kind>::SetupProcChain(const std::shared_ptr<IMediaSource>& source) {
    using Ops = MediaFileChannelOps<Kind>;
    if (!originFormat || !streamFormat || streamId.IsCleared())
        return false;
    auto head = Ops::MakeChain(sourceFormat, streamFormat, streamId, source);
    // The factory's answer can fail in two ways, by giving nothing at all or by giving a null
    // chain; either leaves procChain untouched.
    if (!head || !*head)
        return false;
    // Stored before the preroller goes in, because the insertion may put the preroller in place of
    // this head.
    procChain = *head;
    CreatePreroller();
    MediaFileInsertPreroller<typename Ops::Decoder>(procChain, preroller, streamId, Ops::kType);
    return true;
}

// Keeps the chain and its formats but drops the data held in it, as needed after a seek. Lowering
// endOfInputSent lets the tail be fetched once more when the end is reached again.
template <class Kind>
void _MediaFile_Channel_Impl<Kind>::ResetProcChain() {
    MediaFileClearChainState(procChain);
    readAhead.clear();
    endOfInputSent = false;
}

// Null buffers are left out, because GetMediaData would hand one on as an empty result and so end
// a pass that drains the chain while more buffers still wait.
template <class Kind>
void _MediaFile_Channel_Impl<Kind>::_Enqueue(BufferPtr buffer) {
    if (buffer)
        readAhead.push_back(std::move(buffer));
}

// The member templates are defined in this source file only, so both kinds are instantiated here
// for other sources to link against.
template class _MediaFile_Channel_Impl<MediaFileAudioKind>;
template class _MediaFile_Channel_Impl<MediaFileVideoKind>;

// Ignores the proposal: the format fixed by SetupStreaming is the one answer, and a default codec
// type means that streaming is not set up.
AudioCodecType _MediaFile_AudioChannel_Impl::SuggestAudioFormat(AudioCodecType, MediaStreamID) {
    return streamFormat ? streamFormat->GetCodecType() : AudioCodecType{};
}

VideoCodecType _MediaFile_AudioChannel_Impl::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return VideoCodecType{};
}

// The file can be read in portions of the asked size, so the wish is granted for the channel's own
// stream. For another stream 0 means no suggestion.
SampleCounter _MediaFile_AudioChannel_Impl::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    return id == streamId ? frames : SampleCounter(0);
}

AudioCodecType _MediaFile_VideoChannel_Impl::SuggestAudioFormat(AudioCodecType, MediaStreamID) {
    return AudioCodecType{};
}

VideoCodecType _MediaFile_VideoChannel_Impl::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return streamFormat ? streamFormat->GetCodecType() : VideoCodecType{};
}

SampleCounter _MediaFile_VideoChannel_Impl::SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) {
    return 0;
}

// ---- media file: life and opening ----

MediaFile::MediaFile(fs::IFile* file, std::wstring path, uint64_t byteSize)
    : _file(file), _path(std::move(path)), _byteSize(byteSize), _ptsChecker(std::wstring(L"MediaFile"), _path) {
    Environment env;
    _debugLog = env->DebugLog();
    _logEnabled = _debugLog && _debugLog->IsLogEnabled(L"MediaFile");
    _statEnabled = _debugLog && _debugLog->IsLogEnabled(L"MediaFile-Stat");
    _readStatistic = std::make_unique<DurStatistic>(L"Statistic (microsec) MediaFile::GetMediaData(): " + _path);
    // The factor turns clock ticks into microseconds: at 10000000 ticks per second it is 0.1, so
    // 250 ticks count as 25 microseconds.
    if (_statEnabled)
        _readStatistic->Init(1, 1000000.0 / static_cast<double>(hrt::GetClockFreq()));
    _LogLine(L"MediaFile: constructed: " + MediaFileQuoted(_path), 1);
}

MediaFile::~MediaFile() {
    // The object owns its file. A reader that refuses a file during probing has to call DetachFile
    // before it is destroyed, or the next probe would get a destroyed file.
    fs::Destroy(_file);
    _ClearChannelsQueueMeta();
    if (_statEnabled)
        _readStatistic->Log();
    _LogLine(L"MediaFile: destructed: " + MediaFileQuoted(_path), 1);
}

// Hands ownership to the caller and leaves this object without a file: raw reads and seeks fail
// from then on, and the noted offset is forgotten because it belonged to the file given away.
fs::IFile* MediaFile::DetachFile() {
    fs::IFile* file = _file;
    _file = nullptr;
    _knownFileOffset = kMediaFileUnknownOffset;
    return file;
}

void MediaFile::_ClearChannelsQueueMeta() {
    // The size is cleared along with the streams, so _OpenMediaFile has to ask the file for it
    // again after calling this.
    _byteSize = 0;
    _lastWriteTime = 0;
    // A channel's chain was built on top of the channel itself. Clearing every channel before the
    // vectors let go of it parts the two, instead of leaving that to the last holder.
    MediaFileEachChannel(_videoChannels, _audioChannels, [](auto& channel) {
        channel.ClearOrigin();
        channel.ClearStreaming();
    });
    _videoChannels.clear();
    _audioChannels.clear();
    _mediaQueue.clear();
    _metadata.reset();
}

void MediaFile::_OpenMediaFile() {
    _opened = false;
    // Comes before the metadata object is made, because it resets that pointer as well.
    _ClearChannelsQueueMeta();
    _metadata = CreateMediaMetadataObject();
    if (!_file)
        return;
    uint64_t offset = 0;
    // Probing may have left the pointer anywhere in the file; the stream setup starts from the
    // beginning.
    if (!SetFilePointer(0, 0, offset))
        return;
    _lastWriteTime = _file->GetLastWriteTime64().value;
    if (!_file->GetSize(_byteSize) || _byteSize == 0) {
        _byteSize = 0;
        return;
    }
    // The hook may have added some channels before it failed. They are dropped with everything
    // else, so a failed opening shows no streams.
    if (!_SetupStreams()) {
        _ClearChannelsQueueMeta();
        return;
    }
    _SetupMetadata();
    _FinalSetupAtOpenFile();
    // Set only after all hooks have run; every early return above leaves it false.
    _opened = true;
    for (size_t i = 0; i < _videoChannels.size(); ++i)
        _LogVideoFormat(i, L"origin", _videoChannels[i]->originFormat);
    for (size_t i = 0; i < _audioChannels.size(); ++i)
        _LogAudioFormat(i, L"origin", _audioChannels[i]->originFormat);
    _LogLine(L"MediaFile: Opened OK", 1);
}

// Overridden by a reader that keeps state of its own per stream. The channel gets a plain pointer
// back to the file, so it must not read after the file has gone.
std::shared_ptr<_MediaFile_AudioChannel_Impl> MediaFile::_CreateAudioChannelInfo(uint64_t index) {
    return std::make_shared<_MediaFile_AudioChannel_Impl>(this, index);
}

// Returns the index of the new channel, or UINT64_MAX when there is no format and so nothing was
// added.
uint64_t MediaFile::_AddAudioStream(std::shared_ptr<const AudioFormat> format) {
    if (!format)
        return UINT64_MAX;
    return MediaFileAddChannel(_audioChannels, _CreateAudioChannelInfo(_audioChannels.size()), format);
}

std::shared_ptr<_MediaFile_VideoChannel_Impl> MediaFile::_CreateVideoChannelInfo(uint64_t index) {
    return std::make_shared<_MediaFile_VideoChannel_Impl>(this, index);
}

uint64_t MediaFile::_AddVideoStream(std::shared_ptr<const VideoFormat> format) {
    if (!format)
        return UINT64_MAX;
    return MediaFileAddChannel(_videoChannels, _CreateVideoChannelInfo(_videoChannels.size()), format);
}

// The channel at the source end of a chain comes back into the file here, so this runs nested
// inside a fill pass started by _GetMediaData.
AudioBufferPtr MediaFile::ReadAudioForChannel(uint64_t index) {
    return _TryReadFileAudioData(index);
}

VideoBufferPtr MediaFile::ReadVideoForChannel(uint64_t index) {
    return _TryReadFileVideoData(index);
}

// Only the path's letters are raised to upper case, so the extension must be given in upper case
// and without the dot. For "song.mp3" and "MP3" the dot is looked for at 8 - 3 - 1 = 4, then 'm'
// (109) becomes 'M' (77) and matches.
bool MediaFile::IsFileExtEqual(const wchar_t* ext, const std::wstring& path) {
    if (ext == nullptr || *ext == 0)
        return false;
    const size_t n = std::wcslen(ext);
    // The length test comes first: it keeps the dot's index from going below zero when the path is
    // no longer than the extension.
    if (n >= path.size() || path[path.size() - n - 1] != L'.')
        return false;
    for (size_t i = 0; i < n; ++i) {
        wchar_t c = path[path.size() - n + i];
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - 32);
        if (c != ext[i])
            return false;
    }
    return true;
}

// ---- streams ----

uint64_t MediaFile::GetNumberOfStreams(MediaType type) const {
    if (type == MediaType::Audio)
        return _audioChannels.size();
    return type == MediaType::Video ? _videoChannels.size() : 0;
}

std::shared_ptr<const AudioFormat> MediaFile::GetOriginAudioFormat(uint64_t index) const {
    return MediaFileChannelValue(_audioChannels, index, [](const auto& c) { return c.originFormat; });
}

std::shared_ptr<const VideoFormat> MediaFile::GetOriginVideoFormat(uint64_t index) const {
    return MediaFileChannelValue(_videoChannels, index, [](const auto& c) { return c.originFormat; });
}

std::shared_ptr<const AudioFormat> MediaFile::GetStreamAudioFormat(uint64_t index) const {
    return MediaFileChannelValue(_audioChannels, index, [](const auto& c) { return c.streamFormat; });
}

std::shared_ptr<const VideoFormat> MediaFile::GetStreamVideoFormat(uint64_t index) const {
    return MediaFileChannelValue(_videoChannels, index, [](const auto& c) { return c.streamFormat; });
}

AudioPosition MediaFile::GetOriginAudioDuration(uint64_t index) const {
    return MediaFileChannelValue(_audioChannels, index, [](const auto& c) { return c.originDuration; });
}

VideoPosition MediaFile::GetOriginVideoDuration(uint64_t index) const {
    return MediaFileChannelValue(_videoChannels, index, [](const auto& c) { return c.originDuration; });
}

AudioPosition MediaFile::GetStreamAudioDuration(uint64_t index) const {
    return MediaFileChannelValue(_audioChannels, index, [](const auto& c) { return c.streamDuration; });
}

VideoPosition MediaFile::GetStreamVideoDuration(uint64_t index) const {
    return MediaFileChannelValue(_videoChannels, index, [](const auto& c) { return c.streamDuration; });
}

AudioPosition MediaFile::GetStreamAudioPosition(uint64_t index) const {
    return MediaFileChannelValue(_audioChannels, index, [](const auto& c) { return c.streamPosition; });
}

VideoPosition MediaFile::GetStreamVideoPosition(uint64_t index) const {
    return MediaFileChannelValue(_videoChannels, index, [](const auto& c) { return c.streamPosition; });
}

// One path for both kinds; the hooks carry what differs. The order matters: the reader hook may
// set the source format, the chain is built from it, and the start hook runs last, when chain and
// positions are ready. An unknown index, a missing format or one that is not streamable fails
// before the channel is touched.
template <class Channel, class Format>
bool MediaFile::_SetupStreaming(std::vector<std::shared_ptr<Channel>>& channels, uint64_t index,
                                const std::shared_ptr<const Format>& format, const std::wstring& streamName,
                                const _StreamingHooks<Format>& hooks) {
    bool ok = false;
    if (index < channels.size() && format && MediaFileStreamable(*format) && channels[index]->originFormat) {
        auto& channel = *channels[index];
        channel.streamId.SetStreamId(streamName);
        // A copy of its own, so a later change to the caller's object does not reach the stream.
        channel.streamFormat = format->Clone();
        (this->*hooks.logFormat)(index, L"streaming", channel.streamFormat);
        // The source format is tested after the hook, since the hook is what may replace or drop
        // it.
        ok = (this->*hooks.reader)(index) && channel.sourceFormat;
        if (ok) {
            (this->*hooks.logFormat)(index, L"source", channel.sourceFormat);
            ok = channel.SetupProcChain(channels[index]);
        }
        if (ok) {
            channel.streamPosition = MediaFileStartOf(*channel.streamFormat);
            channel.streamDuration = channel.streamPosition;
            // The same length expressed in the stream's rate: an origin of 96000 samples at 48000
            // Hz becomes 88200 for a stream at 44100 Hz.
            channel.streamDuration.Set(channel.originDuration);
            channel.originPosition = MediaFileStartOf(*channel.originFormat);
            // Invalid means that nothing has been decoded yet, which _CheckMediaQueuePosition
            // counts as lagging, so the new stream is read before others are handed out.
            channel.decodedPosition.SetInvalid();
            ok = (this->*hooks.start)(index);
        }
        // Undoes a setup that stopped half way. This also ends streaming that an earlier call had
        // set up on the same channel.
        if (!ok)
            channel.ClearStreaming();
    }
    _LogLine(L"MediaFile: setup " + std::wstring(hooks.kind) + L"#" + std::to_wstring(index) + L" streaming " +
                 (ok ? L"OK" : L"Failure") + L"; id=" + MediaFileQuoted(streamName) + L": " + MediaFileQuoted(_path),
             2);
    return ok;
}

bool MediaFile::SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                    const std::wstring& streamName) {
    // These are pointers to virtual members, so calling through them still reaches the concrete
    // reader's overrides.
    return _SetupStreaming(_audioChannels, index, format, streamName,
                           _StreamingHooks<AudioFormat>{L"audio", &MediaFile::_SetupAudioStreamingReader,
                                                        &MediaFile::_SetupAudioStreamingStart,
                                                        &MediaFile::_LogAudioFormat});
}

bool MediaFile::SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                                    const std::wstring& streamName) {
    return _SetupStreaming(_videoChannels, index, format, streamName,
                           _StreamingHooks<VideoFormat>{L"video", &MediaFile::_SetupVideoStreamingReader,
                                                        &MediaFile::_SetupVideoStreamingStart,
                                                        &MediaFile::_LogVideoFormat});
}

// ---- reading ----

MediaBuffer MediaFile::GetMediaData() {
    if (_statEnabled)
        _readStatistic->Begin(static_cast<int64_t>(hrt::GetClock()));
    MediaBuffer buffer = _GetMediaData();
    // Start times are compared only between two neighbouring buffers that both hold data. An empty
    // result is remembered too, so the buffer after it has no predecessor to be compared with.
    if (!_lastReturned.IsEmpty() && !buffer.IsEmpty())
        _ptsChecker.CheckThatPts1LessThanPts2(_lastReturned, buffer);
    _lastReturned = buffer;
    if (_logEnabled) {
        char pos[64];
        std::snprintf(pos, sizeof pos, "%f", _streamingPosition);
        _LogLine(std::wstring(L"MediaFile: GetMediaData returns ") +
                     (buffer.video ? L"video" : buffer.audio ? L"audio" : L"empty") + L" pos = " +
                     std::wstring(pos, pos + std::strlen(pos)) + L" : " + MediaFileQuoted(_path),
                 4);
    }
    if (_statEnabled)
        _readStatistic->End(static_cast<int64_t>(hrt::GetClock()));
    return buffer;
}

MediaBuffer MediaFile::_GetMediaData() {
    // Each cycle first takes one buffer per channel with file reading allowed, then drains every
    // chain with it switched off, which collects what the first half already brought in. Cycles go
    // on while the queue is empty or a stream lags, up to the limit.
    for (int cycle = 0; cycle < kMediaFileMaxFillCycles && _CheckMediaQueuePosition(); ++cycle) {
        _mayReadFile = true;
        _TryGetVideoChannels(false);
        _TryGetAudioChannels(false);
        _mayReadFile = false;
        _TryGetVideoChannels(true);
        _TryGetAudioChannels(true);
    }
    // Nothing more from the file: what the chains still hold is the streams' tail.
    if (_mediaQueue.empty() && _AtEndOfInput() && _SendEndOfInput())
        _TryGetAudioChannels(true);
    MediaBuffer result;
    if (_mediaQueue.empty())
        return result;
    auto first = _mediaQueue.begin();
    // Only the buffer is moved out. The element keeps its key and index, so it can still be read
    // and removed below.
    PutMediaBuffer(result, std::move(first->second.buffer));
    const uint64_t index = first->second.streamIndex;
    if (result.audio && index < _audioChannels.size())
        _streamingPosition = MediaFileAdvanceTo(*_audioChannels[index], *result.audio);
    else if (result.video && index < _videoChannels.size())
        _streamingPosition = MediaFileAdvanceTo(*_videoChannels[index], *result.video);
    // One element is kept for MediaFileFillPass to fill again; if a spare is already there, this
    // one is simply erased.
    if (_spareQueueElem.empty())
        _spareQueueElem = _mediaQueue.extract(first);
    else
        _mediaQueue.erase(first);
    return result;
}

// Tells whether another fill cycle is needed before the front may leave. An empty queue needs one
// in any case, while a full one or one that spans too much time does not, even if a stream lags.
bool MediaFile::_CheckMediaQueuePosition() const {
    if (_mediaQueue.empty())
        return true;
    // With the front at 500000 and the last entry at 1500000 microseconds the span is 1000000,
    // which reaches the limit, so the front is handed out.
    const int64_t earliest = _mediaQueue.begin()->first;
    if (_mediaQueue.size() >= kMediaFileMaxQueueElems || _mediaQueue.rbegin()->first - earliest >= kMediaFileMaxQueueSpanUs)
        return false;
    bool behind = false;
    // A stream decoded only up to a time before the front may still produce a buffer that belongs
    // ahead of it. With the front at 200000, audio decoded to 150000 calls for more reading; audio
    // decoded to 200000 does not.
    MediaFileEachChannel(_videoChannels, _audioChannels, [&](const auto& channel) {
        behind = behind ||
            (channel.procChain &&
             (!channel.decodedPosition.IsValid() || channel.decodedPosition.GetMicrosecs() < earliest));
    });
    return behind;
}

// Tells each streaming audio chain once that its input has ended; the flag stays up until
// ResetProcChain. The result is true only if some chain was told just now, so the caller drains
// the tail once and later calls at the end return empty at once.
bool MediaFile::_SendEndOfInput() {
    bool sent = false;
    for (const auto& channel : _audioChannels) {
        if (!channel->procChain || channel->endOfInputSent)
            continue;
        channel->endOfInputSent = true;
        MediaFileSendEndOfInput(channel->procChain);
        sent = true;
    }
    return sent;
}

void MediaFile::_TryGetAudioChannels(bool untilEmpty) {
    MediaFileFillPass(_audioChannels, _mediaQueue, _spareQueueElem, untilEmpty, &MediaBuffer::audio);
}

void MediaFile::_TryGetVideoChannels(bool untilEmpty) {
    MediaFileFillPass(_videoChannels, _mediaQueue, _spareQueueElem, untilEmpty, &MediaBuffer::video);
}

AudioCodecType MediaFile::SuggestAudioFormat(AudioCodecType, MediaStreamID id) {
    const auto* channel = MediaFileFindStream(_audioChannels, id);
    return channel && channel->streamFormat ? channel->streamFormat->GetCodecType() : AudioCodecType{};
}

VideoCodecType MediaFile::SuggestVideoFormat(VideoCodecType, MediaStreamID id) {
    const auto* channel = MediaFileFindStream(_videoChannels, id);
    return channel && channel->streamFormat ? channel->streamFormat->GetCodecType() : VideoCodecType{};
}

SampleCounter MediaFile::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    auto* channel = MediaFileFindStream(_audioChannels, id);
    if (!channel)
        return 0;
    // The chain answers first, since a node in it may need another count than the one asked for.
    // Without a chain the channel itself grants the wish.
    channel->suggestedBufferSize = channel->procChain ? channel->procChain->SuggestAudioBufferSampleSize(frames, id)
                                                      : channel->SuggestAudioBufferSampleSize(frames, id);
    // No suggestion came, so the default set by the user of the file applies, or 4096 when that is
    // 0. An ID that matches no channel has already returned 0 above.
    if (channel->suggestedBufferSize == 0)
        channel->suggestedBufferSize = static_cast<int64_t>(_defaultBufferSize ? _defaultBufferSize : 4096);
    return channel->suggestedBufferSize;
}

// ---- positioning ----

void MediaFile::_AfterSeek() {
    // Queued buffers and chain contents belong to the old place. This runs only after the reader's
    // seek has succeeded, so a failed seek leaves both usable, and before the prerollers are set,
    // because they sit in the chains cleared here.
    _mediaQueue.clear();
    MediaFileEachChannel(_videoChannels, _audioChannels, [](auto& channel) { channel.ResetProcChain(); });
}

// Turns the time into a frame or sample count at each channel's source rate: 2 seconds is frame 50
// at 25 frames per second and sample 96000 at 48000 Hz.
void MediaFile::_ResetPrerollAllChannels(double seconds) {
    MediaFileResetPrerollers(_videoChannels, [seconds](const VideoFormat& f) {
        VideoPosition target(0, f.GetFrameRate());
        target.SetSeconds(seconds);
        return target.GetFrameCounter();
    });
    MediaFileResetPrerollers(_audioChannels, [seconds](const AudioFormat& f) {
        AudioPosition target(0, f.GetSampleFrequency());
        target.SetSeconds(seconds);
        return target.GetSampleCounter();
    });
}

// Audio channels take the sample position directly and do not go through floating-point seconds;
// only video needs the detour over time.
void MediaFile::_ResetPrerollAllChannels(const AudioPosition& position) {
    MediaFileResetPrerollers(_videoChannels, [&position](const VideoFormat& f) {
        VideoPosition target(0, f.GetFrameRate());
        target.SetSeconds(position.GetSeconds());
        return target.GetFrameCounter();
    });
    MediaFileResetPrerollers(_audioChannels, [&position](const AudioFormat& f) {
        AudioPosition target(0, f.GetSampleFrequency());
        target.Set(position);
        return target.GetSampleCounter();
    });
}

// The mirror case: frame positions are passed on directly to video, and audio gets the time in
// seconds.
void MediaFile::_ResetPrerollAllChannels(const VideoPosition& position) {
    MediaFileResetPrerollers(_videoChannels, [&position](const VideoFormat& f) {
        VideoPosition target(0, f.GetFrameRate());
        target.Set(position);
        return target.GetFrameCounter();
    });
    MediaFileResetPrerollers(_audioChannels, [&position](const AudioFormat& f) {
        AudioPosition target(0, f.GetSampleFrequency());
        target.SetSeconds(position.GetSeconds());
        return target.GetSampleCounter();
    });
}

// Reading starts earlier than the target by the reader's preroll, while the prerollers are pointed
// at the aligned target itself. A target of 10 seconds with a preroll of 0.5 starts reading at
// 9.5; a target of 0.3 is cut off at 0 and starts at the beginning.
bool MediaFile::SetMediaPosition(double seconds) {
    const double aligned = _AlignMediaPosition(seconds);
    const double preroll = _GetPrerollValue(aligned);
    const double start = aligned > preroll ? aligned - preroll : 0;
    const bool ok = _SetMediaPosition(start);
    if (ok) {
        _AfterSeek();
        _ResetPrerollAllChannels(aligned);
    }
    _LogSetPosition(seconds, L"time", ok);
    return ok;
}

bool MediaFile::SetMediaPosition(const AudioPosition& position) {
    // Without a sample rate the position has no time. It is refused before any hook runs, so the
    // streams go on from where they stood.
    if (position.GetSampleRate() == 0) {
        _LogSetPosition(kMediaFileInvalidSeekSeconds, L"audiopos", false);
        return false;
    }
    const AudioPosition aligned = _AlignMediaPosition(position);
    const double alignedSeconds = aligned.GetSeconds();
    const double preroll = _GetPrerollValue(alignedSeconds);
    AudioPosition start(0, aligned.GetSampleRate());
    // The start is put back into samples at the position's own rate, since the audio form of the
    // reader's hook takes a sample position.
    start.SetSeconds(alignedSeconds > preroll ? alignedSeconds - preroll : 0);
    const bool ok = _SetMediaPosition(start);
    if (ok) {
        _AfterSeek();
        _ResetPrerollAllChannels(aligned);
    }
    _LogSetPosition(position.GetSeconds(), L"audiopos", ok);
    return ok;
}

bool MediaFile::SetMediaPosition(const VideoPosition& position) {
    // Refused before the reader is asked, so the queue and the chains keep their contents.
    if (!position.IsValid()) {
        _LogSetPosition(kMediaFileInvalidSeekSeconds, L"videopos", false);
        return false;
    }
    const VideoPosition aligned = _AlignMediaPosition(position);
    const double alignedSeconds = aligned.GetSeconds();
    const double preroll = _GetPrerollValue(alignedSeconds);
    VideoPosition start(0, aligned.GetFramePeriod());
    start.SetSeconds(alignedSeconds > preroll ? alignedSeconds - preroll : 0);
    const bool ok = _SetMediaPosition(start);
    if (ok) {
        _AfterSeek();
        _ResetPrerollAllChannels(aligned);
    }
    _LogSetPosition(position.GetSeconds(), L"videopos", ok);
    return ok;
}

double MediaFile::GetMediaDuration() const {
    // The longest origin counts: with 10 seconds of video and 10.02 of audio the result is 10.02.
    // The flag lets the first valid duration replace the placeholder whatever its value.
    double longest = kMediaFileNoDuration;
    bool any = false;
    auto consider = [&](double seconds) {
        if (!any || seconds > longest)
            longest = seconds;
        any = true;
    };
    MediaFileEachChannel(_videoChannels, _audioChannels, [&](const auto& channel) {
        if (channel.originDuration.IsValid())
            consider(channel.originDuration.GetSeconds());
    });
    return longest;
}

// ---- raw file access ----

bool MediaFile::SetFilePointer(uint64_t offset, int origin, uint64_t& newOffset) {
    // Forgotten before the attempt, so a failed move cannot leave a stale offset behind for
    // ReadRawFileBytes.
    _knownFileOffset = kMediaFileUnknownOffset;
    if (!_file || !_file->SetPointer(offset, static_cast<uint32_t>(origin), newOffset))
        return false;
    _knownFileOffset = newOffset;
    return true;
}

int64_t MediaFile::GetFilePointer() const {
    uint64_t position = 0;
    if (!_file || !_file->GetPointer(position))
        return -1;
    return static_cast<int64_t>(position);
}

bool MediaFile::ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& bytesRead) {
    bytesRead = 0;
    // Asking for nothing succeeds even without a file or a buffer.
    if (size == 0)
        return true;
    if (!_file || buffer == nullptr)
        return false;
    // Only this object moves its file, so the offset noted after the last seek or read saves
    // asking the system for it on every read.
    uint64_t noted = _knownFileOffset;
    if (noted == kMediaFileUnknownOffset && !_file->GetPointer(noted))
        return false;
    uint32_t done = 0;
    if (_file->Read(buffer, size, done)) {
        bytesRead = done;
        // The next read starts where this one ended: 512 bytes read at offset 1000 note 1512. A
        // short read counts only the bytes that came.
        _knownFileOffset = noted + done;
        return true;
    }
    // A failed read may have moved the pointer, so it is put back to where the read began. If that
    // fails too, the place is unknown and the next read asks for it.
    _knownFileOffset = _file->SetPointer(noted, 0) ? noted : kMediaFileUnknownOffset;
    return false;
}

// Leaves the noted offset alone, so sequential reads through ReadRawFileBytes carry on from their
// own place.
bool MediaFile::ReadRawFileBytesAt(uint64_t offset, void* buffer, uint32_t size, uint32_t& bytesRead) {
    bytesRead = 0;
    if (size == 0)
        return true;
    if (!_file || buffer == nullptr)
        return false;
    return _file->ReadAtOffset(offset, buffer, size, bytesRead);
}

// ---- log records ----

void MediaFile::_LogLine(const std::wstring& text, int level) {
    // The constructor sets the flag only when there is a log object, so this one test also covers
    // the pointer.
    if (_logEnabled)
        _debugLog->LogRecord(std::wstring_view(text), level);
}

template <class Format>
void MediaFile::_LogFormat(const wchar_t* kind, uint64_t index, const wchar_t* label,
                           const std::shared_ptr<const Format>& format) {
    // Returns before the text is put together, since asking the format for its description would
    // be wasted work without a log.
    if (!_logEnabled)
        return;
    _LogLine(L"MediaFile: " + std::wstring(kind) + L"[" + std::to_wstring(index) + L"]: " + label + L" format: " +
                 (format ? format->GetCodecDecriptionString() : std::wstring(L"<null>")),
             2);
}

void MediaFile::_LogAudioFormat(uint64_t index, const wchar_t* label,
                                const std::shared_ptr<const AudioFormat>& format) {
    _LogFormat(L"Audio", index, label, format);
}

void MediaFile::_LogVideoFormat(uint64_t index, const wchar_t* label,
                                const std::shared_ptr<const VideoFormat>& format) {
    _LogFormat(L"Video", index, label, format);
}

// The callers pass the time that was asked for, not the aligned one, so the record shows the
// request and its outcome.
void MediaFile::_LogSetPosition(double seconds, const wchar_t* word, bool ok) {
    if (!_logEnabled)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "%f", seconds);
    _LogLine(std::wstring(L"MediaFile: Set position by ") + word + L" to " +
                 std::wstring(text, text + std::strlen(text)) + L" seconds " + (ok ? L"OK" : L"Failed") + L" : " +
                 MediaFileQuoted(_path),
             2);
}

}  // namespace media
