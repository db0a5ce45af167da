#include "mediafile/media-file.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "audio-format.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/FileSystem.h"
#include "media-format.h"
#include "media-metadata.h"
#include "processing-chain-factories.h"
#include "stats/Statistics.h"
#include "time/hrt.h"
#include "time/TimeVal.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_file_base_library_holder;

constexpr int kMediaFileMaxFillCycles = 10;
constexpr double kMediaFileNoDuration = -9999;
constexpr double kMediaFileInvalidSeekSeconds = -99999;

std::wstring MediaFileQuoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

}  // namespace

// ---- audio channel ----

MediaBuffer _MediaFile_AudioChannel_Impl::GetMediaData() {
    MediaBuffer result;
    if (!readAhead.empty()) {
        result.audio = std::move(readAhead.front());
        readAhead.pop_front();
    } else if (owner) {
        result.audio = owner->ReadAudioForChannel(streamIndex);
    }
    result.streamId = streamId;
    return result;
}

AudioCodecType _MediaFile_AudioChannel_Impl::SuggestAudioFormat(AudioCodecType, MediaStreamID) {
    return streamFormat ? streamFormat->GetCodecType() : AudioCodecType{};
}

VideoCodecType _MediaFile_AudioChannel_Impl::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return VideoCodecType{};
}

SampleCounter _MediaFile_AudioChannel_Impl::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    return id == streamId ? frames : SampleCounter(0);
}

void _MediaFile_AudioChannel_Impl::ClearOrigin() {
    originFormat.reset();
    sourceFormat.reset();
    originPosition.SetInvalid();
    originDuration.SetInvalid();
}

void _MediaFile_AudioChannel_Impl::ClearStreaming() {
    procChain.reset();
    preroller.reset();
    streamFormat.reset();
    streamPosition.SetInvalid();
    streamDuration.SetInvalid();
    decodedPosition.SetInvalid();
    streamId = MediaStreamID();
    readAhead.clear();
}

void _MediaFile_AudioChannel_Impl::CreatePreroller() {
    preroller.reset();
    if (originFormat && originFormat->IsValidAudioFormat())
        preroller = CreateAudioPcmPrerollProcessor();
}

bool _MediaFile_AudioChannel_Impl::SetupProcChain(const std::shared_ptr<IMediaSource>& source) {
    if (!originFormat || !streamFormat || streamId.IsCleared())
        return false;
    auto head = CreateAudioProcessingChain(sourceFormat, streamFormat, streamId, source);
    if (!head || !*head)
        return false;
    procChain = *head;
    CreatePreroller();
    if (!preroller)
        return true;
    // The preroller sits right below the decoder, or right above the channel without one, so
    // it always sees PCM at the source rate.
    std::shared_ptr<IMediaProcessor> above;
    std::shared_ptr<IMediaSource> node = procChain;
    while (node) {
        auto processor = Cast<IMediaProcessor>(node);
        if (!processor || node->operator IAudioStreamDecoder*() != nullptr) {
            if (!above)
                procChain = preroller;
            else
                above->ConnectMediaSource(preroller);
            preroller->ConnectMediaSource(node);
            preroller->SelectStreamToProcess(streamId, MediaType::Audio);
            break;
        }
        above = processor;
        node = processor->QueryMediaSource();
    }
    return true;
}

void _MediaFile_AudioChannel_Impl::ResetProcChain() {
    std::shared_ptr<IMediaSource> node = procChain;
    while (auto processor = Cast<IMediaProcessor>(node)) {
        processor->ClearProcessingState();
        node = processor->QueryMediaSource();
    }
    readAhead.clear();
}

void _MediaFile_AudioChannel_Impl::EnqueueAudioBuffer(AudioBufferPtr buffer) {
    if (buffer)
        readAhead.push_back(std::move(buffer));
}

// ---- media file: life and opening ----

MediaFile::MediaFile(fs::IFile* file, std::wstring path, uint64_t byteSize)
    : _file(file), _path(std::move(path)), _byteSize(byteSize), _ptsChecker(std::wstring(L"MediaFile"), _path) {
    Environment env;
    _debugLog = env->DebugLog();
    _logEnabled = _debugLog && _debugLog->IsLogEnabled(L"MediaFile");
    _statEnabled = _debugLog && _debugLog->IsLogEnabled(L"MediaFile-Stat");
    _readStatistic = std::make_unique<DurStatistic>(L"Statistic (microsec) MediaFile::GetMediaData(): " + _path);
    if (_statEnabled)
        _readStatistic->Init(1, 1000000.0 / static_cast<double>(hrt::GetClockFreq()));
    _LogLine(L"MediaFile: constructed: " + MediaFileQuoted(_path), 1);
}

MediaFile::~MediaFile() {
    fs::Destroy(_file);
    _ClearChannelsQueueMeta();
    if (_statEnabled)
        _readStatistic->Log();
    _LogLine(L"MediaFile: destructed: " + MediaFileQuoted(_path), 1);
}

fs::IFile* MediaFile::DetachFile() {
    fs::IFile* file = _file;
    _file = nullptr;
    return file;
}

void MediaFile::_ClearChannelsQueueMeta() {
    _byteSize = 0;
    _lastWriteTime = 0;
    for (auto& channel : _audioChannels) {
        channel->ClearOrigin();
        channel->ClearStreaming();
    }
    _audioChannels.clear();
    _mediaQueue.clear();
    _metadata.reset();
}

void MediaFile::_OpenMediaFile() {
    _opened = false;
    _ClearChannelsQueueMeta();
    _metadata = CreateMediaMetadataObject();
    if (!_file)
        return;
    uint64_t offset = 0;
    if (!_file->SetPointer(0, 0, offset))
        return;
    _lastWriteTime = _file->GetLastWriteTime64().value;
    if (!_file->GetSize(_byteSize) || _byteSize == 0) {
        _byteSize = 0;
        return;
    }
    if (!_SetupStreams()) {
        _ClearChannelsQueueMeta();
        return;
    }
    _SetupMetadata();
    _FinalSetupAtOpenFile();
    _opened = true;
    for (size_t i = 0; i < _audioChannels.size(); ++i)
        _LogAudioFormat(i, L"origin", _audioChannels[i]->originFormat);
    _LogLine(L"MediaFile: Opened OK", 1);
}

std::shared_ptr<_MediaFile_AudioChannel_Impl> MediaFile::_CreateAudioChannelInfo(uint64_t index) {
    return std::make_shared<_MediaFile_AudioChannel_Impl>(this, index);
}

uint64_t MediaFile::_AddAudioStream(std::shared_ptr<const AudioFormat> format) {
    if (!format)
        return UINT64_MAX;
    const uint64_t index = _audioChannels.size();
    auto channel = _CreateAudioChannelInfo(index);
    _audioChannels.push_back(channel);
    channel->ClearOrigin();
    channel->ClearStreaming();
    channel->originFormat = format;
    channel->sourceFormat = format;
    channel->originDuration = AudioPosition(0, format->GetSampleFrequency());
    channel->originPosition = channel->originDuration;
    return index;
}

AudioBufferPtr MediaFile::ReadAudioForChannel(uint64_t index) {
    return _TryReadFileAudioData(index);
}

bool MediaFile::IsFileExtEqual(const wchar_t* ext, const std::wstring& path) {
    if (ext == nullptr || *ext == 0)
        return false;
    const size_t n = std::wcslen(ext);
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
    return type == MediaType::Audio ? _audioChannels.size() : 0;
}

std::shared_ptr<const AudioFormat> MediaFile::GetOriginAudioFormat(uint64_t index) const {
    return index < _audioChannels.size() ? _audioChannels[index]->originFormat : nullptr;
}

std::shared_ptr<const AudioFormat> MediaFile::GetStreamAudioFormat(uint64_t index) const {
    return index < _audioChannels.size() ? _audioChannels[index]->streamFormat : nullptr;
}

AudioPosition MediaFile::GetOriginAudioDuration(uint64_t index) const {
    return index < _audioChannels.size() ? _audioChannels[index]->originDuration : AudioPosition();
}

AudioPosition MediaFile::GetStreamAudioDuration(uint64_t index) const {
    return index < _audioChannels.size() ? _audioChannels[index]->streamDuration : AudioPosition();
}

AudioPosition MediaFile::GetStreamAudioPosition(uint64_t index) const {
    return index < _audioChannels.size() ? _audioChannels[index]->streamPosition : AudioPosition();
}

bool MediaFile::SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                    const std::wstring& streamName) {
    bool ok = false;
    if (index < _audioChannels.size() && format && format->IsPcmAudioFormat() &&
        _audioChannels[index]->originFormat) {
        auto& channel = *_audioChannels[index];
        channel.streamId.SetStreamId(streamName);
        channel.streamFormat = format->Clone();
        _LogAudioFormat(index, L"streaming", channel.streamFormat);
        ok = _SetupAudioStreamingReader(index) && channel.sourceFormat;
        if (ok) {
            _LogAudioFormat(index, L"source", channel.sourceFormat);
            ok = channel.SetupProcChain(_audioChannels[index]);
        }
        if (ok) {
            channel.streamPosition = AudioPosition(0, channel.streamFormat->GetSampleFrequency());
            channel.streamDuration = channel.streamPosition;
            channel.streamDuration.Set(channel.originDuration);
            channel.originPosition = AudioPosition(0, channel.originFormat->GetSampleFrequency());
            channel.decodedPosition.SetInvalid();
            ok = _SetupAudioStreamingStart(index);
        }
        if (!ok)
            channel.ClearStreaming();
    }
    _LogLine(L"MediaFile: setup audio#" + std::to_wstring(index) + L" streaming " + (ok ? L"OK" : L"Failure") +
                 L"; id=" + MediaFileQuoted(streamName) + L": " + MediaFileQuoted(_path),
             2);
    return ok;
}

// ---- reading ----

MediaBuffer MediaFile::GetMediaData() {
    if (_statEnabled)
        _readStatistic->Begin(static_cast<int64_t>(hrt::GetClock()));
    MediaBuffer buffer = _GetMediaData();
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
    for (int cycle = 0; cycle < kMediaFileMaxFillCycles && _CheckMediaQueuePosition(); ++cycle) {
        _mayReadFile = true;
        _TryGetAudioChannels(false);
        _mayReadFile = false;
        _TryGetAudioChannels(true);
    }
    MediaBuffer result;
    if (_mediaQueue.empty())
        return result;
    auto first = _mediaQueue.begin();
    result = first->second.buffer;
    const uint64_t index = first->second.streamIndex;
    if (result.audio && index < _audioChannels.size()) {
        _audioChannels[index]->streamPosition = result.audio->GetEndingAudioPosition();
        _streamingPosition = _audioChannels[index]->streamPosition.GetSeconds();
    }
    _mediaQueue.erase(first);
    return result;
}

bool MediaFile::_CheckMediaQueuePosition() const {
    if (_mediaQueue.empty())
        return true;
    const int64_t earliest = _mediaQueue.begin()->first;
    for (const auto& channel : _audioChannels) {
        if (channel->procChain &&
            (!channel->decodedPosition.IsValid() || channel->decodedPosition.GetMicrosecs() < earliest))
            return true;
    }
    return false;
}

void MediaFile::_TryGetAudioChannels(bool untilEmpty) {
    for (size_t i = 0; i < _audioChannels.size(); ++i) {
        auto& channel = *_audioChannels[i];
        for (;;) {
            MediaBuffer buffer = channel.procChain ? channel.procChain->GetMediaData() : MediaBuffer();
            if (buffer.audio)
                channel.decodedPosition = buffer.audio->GetEndingAudioPosition();
            if (buffer.IsEmpty())
                break;
            const int64_t key = buffer.GetPosMicroseconds();
            _mediaQueue.emplace_hint(_mediaQueue.upper_bound(key), key, MediaQueueElem{i, std::move(buffer)});
            if (!untilEmpty)
                break;
        }
    }
}

AudioCodecType MediaFile::SuggestAudioFormat(AudioCodecType, MediaStreamID id) {
    if (id.IsCleared())
        return AudioCodecType{};
    for (const auto& channel : _audioChannels) {
        if (channel->streamFormat && !channel->streamId.IsCleared() &&
            channel->streamId.GetStreamId() == id.GetStreamId())
            return channel->streamFormat->GetCodecType();
    }
    return AudioCodecType{};
}

VideoCodecType MediaFile::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return VideoCodecType{};
}

SampleCounter MediaFile::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    if (id.IsCleared())
        return 0;
    for (auto& channel : _audioChannels) {
        if (channel->streamId.IsCleared() || channel->streamId.GetStreamId() != id.GetStreamId())
            continue;
        channel->suggestedBufferSize = channel->procChain ? channel->procChain->SuggestAudioBufferSampleSize(frames, id)
                                                          : channel->SuggestAudioBufferSampleSize(frames, id);
        if (channel->suggestedBufferSize == 0)
            channel->suggestedBufferSize = static_cast<int64_t>(_defaultBufferSize ? _defaultBufferSize : 4096);
        return channel->suggestedBufferSize;
    }
    return 0;
}

// ---- positioning ----

void MediaFile::_AfterSeek() {
    _mediaQueue.clear();
    for (auto& channel : _audioChannels)
        channel->ResetProcChain();
}

bool MediaFile::SetMediaPosition(double seconds) {
    const double aligned = _AlignMediaPosition(seconds);
    const double preroll = _GetPrerollValue(aligned);
    const double start = aligned > preroll ? aligned - preroll : 0;
    const bool ok = _SetMediaPosition(start);
    if (ok) {
        _AfterSeek();
        for (auto& channel : _audioChannels) {
            if (!channel->sourceFormat || !channel->preroller)
                continue;
            AudioPosition target(0, channel->sourceFormat->GetSampleFrequency());
            target.SetSeconds(aligned);
            channel->preroller->ResetPreroll(target.GetSampleCounter());
        }
    }
    _LogSetPosition(seconds, L"time", ok);
    return ok;
}

bool MediaFile::SetMediaPosition(const AudioPosition& position) {
    if (position.GetSampleRate() == 0) {
        _LogSetPosition(kMediaFileInvalidSeekSeconds, L"audiopos", false);
        return false;
    }
    const AudioPosition aligned = _AlignMediaPosition(position);
    const double alignedSeconds = aligned.GetSeconds();
    const double preroll = _GetPrerollValue(alignedSeconds);
    AudioPosition start(0, aligned.GetSampleRate());
    start.SetSeconds(alignedSeconds > preroll ? alignedSeconds - preroll : 0);
    const bool ok = _SetMediaPosition(start);
    if (ok) {
        _AfterSeek();
        for (auto& channel : _audioChannels) {
            if (!channel->sourceFormat || !channel->preroller)
                continue;
            AudioPosition target(0, channel->sourceFormat->GetSampleFrequency());
            target.Set(aligned);
            channel->preroller->ResetPreroll(target.GetSampleCounter());
        }
    }
    _LogSetPosition(position.GetSeconds(), L"audiopos", ok);
    return ok;
}

bool MediaFile::SetMediaPosition(const VideoPosition&) {
    // No reader of this library has video streams yet.
    return false;
}

double MediaFile::GetMediaDuration() const {
    double longest = kMediaFileNoDuration;
    bool any = false;
    for (const auto& channel : _audioChannels) {
        if (!channel->originDuration.IsValid())
            continue;
        const double seconds = channel->originDuration.GetSeconds();
        if (!any || seconds > longest)
            longest = seconds;
        any = true;
    }
    return longest;
}

// ---- raw file access ----

bool MediaFile::SetFilePointer(uint64_t offset, int origin, uint64_t& newOffset) {
    return _file && _file->SetPointer(offset, static_cast<uint32_t>(origin), newOffset);
}

int64_t MediaFile::GetFilePointer() const {
    uint64_t position = 0;
    if (!_file || !_file->GetPointer(position))
        return -1;
    return static_cast<int64_t>(position);
}

bool MediaFile::ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& bytesRead) {
    bytesRead = 0;
    if (size == 0)
        return true;
    if (!_file || buffer == nullptr)
        return false;
    uint64_t noted = 0;
    if (!_file->GetPointer(noted))
        return false;
    uint32_t done = 0;
    if (_file->Read(buffer, size, done)) {
        bytesRead = done;
        return true;
    }
    _file->SetPointer(noted, 0);
    return false;
}

// ---- log records ----

void MediaFile::_LogLine(const std::wstring& text, int level) {
    if (_logEnabled)
        _debugLog->LogRecord(std::wstring_view(text), level);
}

void MediaFile::_LogAudioFormat(uint64_t index, const wchar_t* label,
                                const std::shared_ptr<const AudioFormat>& format) {
    if (!_logEnabled)
        return;
    _LogLine(L"MediaFile: Audio[" + std::to_wstring(index) + L"]: " + label + L" format: " +
                 (format ? format->GetCodecDecriptionString() : std::wstring(L"<null>")),
             2);
}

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
