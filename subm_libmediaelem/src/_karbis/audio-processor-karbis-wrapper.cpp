/*
 * Runs a DorvFlexy processor in cycles of fixed length on stereo buffers and gives the control
 * side access to its presets, elements and parameters. The constructor checks the processor's
 * format, collects its parameter tables and loads the preset values; created is true only when all
 * of this worked. DoProcessCycle converts the audio where needed, runs one cycle, and then carries
 * out at most one command that a control thread left in an atomic slot. Operations that change or
 * save the processor's state take turns on one lock. Those that change values then compare them
 * with a saved snapshot to keep the changed flag current.
 */
#include "_karbis/audio-processor-karbis-wrapper.h"

#include <time.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>

#include "_karbis/karbis-preset-names.h"
#include "_libmediaelem-init.h"
#include "audio-format.h"
#include "audioprocessor/element-type.h"
#include "errors/ErrInfo.h"
#include "fs/textfiles.h"
#include "text/text_conv.h"

namespace media {

using audioprocessor::ParameterType;

namespace karbis_wrapper {

const impl::LibraryInitTerm karbis_wrapper_library_holder;

// Called in the constructor's initializer list, before the base class exists, because the base
// takes the folder as an argument.
std::string WorkFolderOf(IAudioProcessorKarbisPresets& presets) {
    return text::UTF16_UTF8(presets.GetProcWorkDirPath());
}

// Only 32 and 64 bit floating point are supported; Undefined for another width makes the
// constructor give up.
AudioCodecType CodecOfBitness(uint32_t bits) {
    return bits == 32 ? AudioCodecType::PCM32Float : bits == 64 ? AudioCodecType::PCM64Float : AudioCodecType::Undefined;
}

// These types are kept out of the tracked parameters, and SetParamValue refuses them.
bool IsConstType(ParameterType type) {
    return type == ParameterType::ConstEnum32 || type == ParameterType::ConstFloat32 ||
           type == ParameterType::ConstFloat64;
}

// "UPDATE" after the last colon (the whole name without one), case-sensitive.
bool IsUpdateName(const std::string& name) {
    // "EQ:UPDATE" is compared from position 3 and matches, and so does a plain "UPDATE";
    // "UPDATE:EQ" does not. A name that ends in a colon compares as an empty string.
    const size_t colon = name.rfind(':');
    return name.compare(colon == std::string::npos ? 0 : colon + 1, std::string::npos, "UPDATE") == 0;
}

// Truncated toward zero into the integer's range; false for NaN.
template <class I>
bool TruncateClamped(double v, I& out) {
    // A NaN would fail both range tests below and reach the cast, which is undefined for it. The
    // output is left untouched.
    if (std::isnan(v))
        return false;
    const double t = std::trunc(v);
    // The upper limit is written as minus the minimum because a power of two is exact in a double,
    // while the largest int64_t is not. For int32_t, -2.7 gives -2, 2147483647.9 still passes the
    // cast as 2147483647, and 3e9 gives the maximum.
    if (t <= double(std::numeric_limits<I>::min()))
        out = std::numeric_limits<I>::min();
    else if (t >= -double(std::numeric_limits<I>::min()))
        out = std::numeric_limits<I>::max();
    else
        out = static_cast<I>(t);
    return true;
}

// A sample is not finite when its exponent field is all ones; one added to that field then
// carries into the sign bit. The sums are or-ed rather than added in floating point: an or
// may be taken in any order, so the loop runs over whole vector registers instead of waiting
// for each addition's latency, which made this check cost more than the copy it guards.
template <class S, class U>
[[gnu::always_inline]] inline bool AllFiniteScan(const S* samples, size_t count) {
    static_assert(sizeof(S) == sizeof(U) && std::numeric_limits<S>::is_iec559);
    constexpr int kMantissa = std::numeric_limits<S>::digits - 1;
    constexpr U kSign = U(1) << (sizeof(U) * 8 - 1);
    // For float this is 0x7F800000 and kOne is 0x00800000. Infinity and NaN add up to 0x80000000,
    // which sets the sign bit; the largest finite exponent, 0x7F000000, adds up to 0x7F800000 and
    // does not. The mask removes the sample's own sign, so negative samples do not count.
    constexpr U kExponent = (kSign - 1) & ~((U(1) << kMantissa) - 1);
    constexpr U kOne = U(1) << kMantissa;
    // With no samples this stays zero, and the answer is true.
    U carried = 0;
    for (size_t i = 0; i < count; ++i)
        carried |= (std::bit_cast<U>(samples[i]) & kExponent) + kOne;
    return (carried & kSign) == 0;
}

// The scan is forced inline, so the same loop is compiled here for the build's default instruction
// set and in the next function for AVX2.
template <class S, class U>
bool AllFiniteSamplesBase(const S* samples, size_t count) {
    return AllFiniteScan<S, U>(samples, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop over registers twice as wide where the processor has them.
template <class S, class U>
__attribute__((target("avx2"))) bool AllFiniteSamplesAvx2(const S* samples, size_t count) {
    return AllFiniteScan<S, U>(samples, count);
}

// The processor is asked once, during static initialization. Until then the constant reads as
// false, so an earlier call takes the plain version.
const bool kFiniteScanAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

template <class S, class U>
bool AllFiniteSamples(const S* samples, size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
    // The AVX2 version may be entered only after this test, since a processor without these
    // instructions would stop on them.
    if (kFiniteScanAvx2)
        return AllFiniteSamplesAvx2<S, U>(samples, count);
#endif
    return AllFiniteSamplesBase<S, U>(samples, count);
}

// Returns the number of samples replaced, not of frames: a frame with both channels bad counts as
// two.
template <class S>
uint32_t ZeroNonFiniteSamples(S* samples, size_t count) {
    uint32_t replaced = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i])) {
            samples[i] = S(0);
            ++replaced;
        }
    }
    return replaced;
}

}  // namespace karbis_wrapper

// The caller has to make sure that offset plus frames lies within the buffer. The count covers all
// channels, so 480 stereo frames are 960 samples. Without sample memory the answer is true, and
// DoProcessCycle then skips the cycle because of the same null pointer.
bool karbis_wrapper::AllFinite(const AudioBuffer& buffer, int64_t offset, int64_t frames) {
    const void* samples = buffer.GetSampleMemoryPtrByOffset(offset);
    const size_t count = size_t(frames) * buffer.GetNumChannels();
    if (samples == nullptr)
        return true;
    switch (buffer.GetAudioCodecType()) {
        case AudioCodecType::PCM32Float: return AllFiniteSamples<float, uint32_t>(static_cast<const float*>(samples), count);
        case AudioCodecType::PCM64Float: return AllFiniteSamples<double, uint64_t>(static_cast<const double*>(samples), count);
        default: return true;  // integer samples are always finite
    }
}

// Overwrites in place, so it is used on the wrapper's own conversion buffer and not on the
// caller's input. Formats other than the two floating-point ones give 0.
uint32_t karbis_wrapper::ZeroNonFinite(AudioBuffer& buffer, int64_t frames) {
    void* samples = buffer.GetBufferSpaceForWriting(0, frames).first;
    const size_t count = size_t(frames) * buffer.GetNumChannels();
    if (samples == nullptr)
        return 0;
    switch (buffer.GetAudioCodecType()) {
        case AudioCodecType::PCM32Float: return ZeroNonFiniteSamples(static_cast<float*>(samples), count);
        case AudioCodecType::PCM64Float: return ZeroNonFiniteSamples(static_cast<double*>(samples), count);
        default: return 0;
    }
}

namespace karbis_wrapper {

void SleepOneMs() {
    timespec wait{0, 1000000};
    // When a signal interrupts the sleep, nanosleep stores the time left in wait, so the next
    // round sleeps only the remainder. Another error ends the wait early.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace karbis_wrapper

AudioProcessorKarbisWrapper::AudioProcessorKarbisWrapper(uint32_t sampleRate, uint32_t cycleSamples,
                                                         const JSON::Value& preset,
                                                         IAudioProcessorKarbisPresets& presets, bool testElements)
    : DorvFlexy("Karbis", sampleRate, cycleSamples, preset, karbis_wrapper::WorkFolderOf(presets), testElements),
      _cycleSamples(cycleSamples),
      _testElements(testElements),
      _presets(presets) {
    if (!created)
        return;
    // Taken back until every step below has worked, so each early return leaves an object whose
    // DoProcessCycle processes no audio.
    created = false;
    // DoProcessCycle passes one input and one output pointer, and the formats below are stereo, so
    // any other layout is refused here.
    if (cycleSamples == 0 || GetNumberOfInputs() != 1 || GetNumberOfOutputs() != 1 || GetInputNumChans(0) != 2 ||
        GetOutputNumChans(0) != 2)
        return;
    // Input and output are looked up separately, since the processor may use a different width on
    // each side.
    _inputCodec = karbis_wrapper::CodecOfBitness(GetInputBitness(0));
    _outputCodec = karbis_wrapper::CodecOfBitness(GetOutputBitness(0));
    if (_inputCodec == AudioCodecType::Undefined || _outputCodec == AudioCodecType::Undefined)
        return;
    _inputFormat = std::make_shared<const AudioFormat>(_inputCodec, sampleRate, 2);
    _outputFormat = std::make_shared<const AudioFormat>(_outputCodec, sampleRate, 2);
    // Each conversion buffer holds exactly one cycle. They are made here so that the audio thread
    // does not have to allocate them.
    _inputConversion = AudioBuffer::Allocate(_inputFormat, SampleCounter(cycleSamples));
    _outputConversion = AudioBuffer::Allocate(_outputFormat, SampleCounter(cycleSamples));
    if (!_inputConversion || !_outputConversion || !_CollectPresetInfo())
        return;
    // The vector gets its final size before the pointers to its entries are collected; growing it
    // later would leave them dangling.
    _meterResults.resize(GetNumberOfMeasures());
    for (audioprocessor::MeterResultData& result : _meterResults)
        _meterResultPointers.push_back(&result.Clear());
    if (!_LoadJsonParameters(preset))
        return;
    // The snapshot is taken after the preset was loaded, so the preset's own values count as
    // saved. Entry k belongs to entry k of _trackedParameters, and the two must keep the same
    // order.
    _savedValues.clear();
    for (const uint32_t index : _trackedParameters)
        _savedValues.push_back(GetParamValue(index));
    _changed = false;
    _markedUnsaved = false;
    created = true;
}

AudioProcessorKarbisWrapper::~AudioProcessorKarbisWrapper() = default;

// ---------------------------------------------------------------- construction

bool AudioProcessorKarbisWrapper::_CollectPresetInfo() {
    // Each parameter ends up in one of three lists: update flags, constants or tracked values. The
    // last two also go into their element's list and into _info. An exception on the way, such as
    // from a text conversion, becomes false, and the constructor then leaves created false.
    try {
        _info.ProcessorName = text::UTF8_UTF16(GetName());
        const uint32_t count = GetNumberOfElements();
        _info.Elements.assign(count, KarbisElementInfo());
        _elementParameters.assign(count, {});
        _constParameters.clear();
        _trackedParameters.clear();
        _updateParameters.clear();
        _savedValues.clear();
        _changed = false;
        _markedUnsaved = false;
        for (uint32_t i = 0; i < count; ++i) {
            const audioprocessor::ElementInfo record = GetElementInfo(i);
            KarbisElementInfo& element = _info.Elements[i];
            element.Type = audioprocessor::ElementTypeEnumToName(record.type);
            element.Descr = text::UTF8_UTF16(record.description);
            element.Name = text::UTF8_UTF16(record.name);
            element.NumSources = record.numOutputs;
            element.PageIndex = record.guiGroup;
            element.PageName = text::UTF8_UTF16(GetGuiGroupName(record.guiGroup));
            const std::vector<audioprocessor::ParameterInfo> parameters = GetParameterInfoList(i);
            // The element's record and its parameter list must agree on the count; otherwise the
            // whole construction fails.
            if (parameters.size() != record.paramCount)
                return false;
            for (const audioprocessor::ParameterInfo& p : parameters) {
                // Update flags are not shown as parameters: they are missing from _info and the
                // element lists, and only GetElementsToUpdate reads them.
                if (p.type == ParameterType::ConstEnum32 && karbis_wrapper::IsUpdateName(p.name)) {
                    _updateParameters.push_back({i, p.index});
                    continue;
                }
                _elementParameters[i].push_back(p.index);
                KarbisParameterInfo& info = element.Parameters.emplace_back();
                info.Index = p.index;
                info.Type = p.type;
                info.Name = text::UTF8_UTF16(p.name);
                info.Range = p.range;
                info.GuiRow = p.guiRow;
                info.GuiWidth = p.guiWidthFactor;
                info.GuiColor = p.guiClr;
                if (p.type == ParameterType::Enum32 || p.type == ParameterType::ConstEnum32) {
                    // The text of enum value j is stored at position j, so a parameter's value can
                    // serve as an index into Enum.
                    const uint32_t values = GetEnumParameterNumValues(p.index);
                    for (uint32_t j = 0; j < values; ++j)
                        info.Enum.push_back(text::UTF8_UTF16(EnumParameterToString(p.index, int32_t(j))));
                }
                // Constants are never compared with the saved values, so they cannot mark the
                // preset as changed. Their color number in _info is one higher than the
                // processor's.
                if (karbis_wrapper::IsConstType(p.type)) {
                    _constParameters.push_back(p.index);
                    info.GuiColor += 1;
                } else {
                    _trackedParameters.push_back(p.index);
                }
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool AudioProcessorKarbisWrapper::_LoadJsonParameters(const JSON::Value& preset) {
    if (preset.Type() == JSON::ObjectType_Undefined)
        return false;
    // The messages are logged whether or not the load worked, one error entry for each text.
    auto logTexts = [](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
            ErrInfo error("_LoadJsonParameters", "audio-processor-karbis-wrapper", __LINE__);
            error.StrError(text.c_str());
        }
    };
    std::vector<std::string> texts;
    bool ok = FromJson(preset, true, false, &texts);
    logTexts(texts);
    if (ok)
        return true;
    // The second attempt has both flags reversed and is made only when the first one failed; its
    // result is final. Clearing the list keeps the first attempt's messages from being logged
    // twice.
    texts.clear();
    ok = FromJson(preset, false, true, &texts);
    logTexts(texts);
    return ok;
}

// ---------------------------------------------------------------- audio thread

uint32_t AudioProcessorKarbisWrapper::DoProcessCycle(const AudioBufferPtr& input, const SampleCounter& offset,
                                                     const AudioBufferPtr& output) {
    const int64_t n = _cycleSamples;
    uint32_t nonFinite = 0;
    // When the audio part is skipped, the pending command below still runs, so a control thread
    // does not wait until its limit for nothing.
    if (created && input && output && offset >= 0) {
        const AudioBuffer* in = input.get();
        int64_t inOffset = offset;
        // With cycles of 480, an offset of 960 and 1200 samples in the buffer, 1440 are needed and
        // the input is short. A short input is not scanned, as that would read past its end; it
        // goes through the conversion buffer and is cleaned there.
        const bool shortInput = in->GetNumPcmSamples() < inOffset + n;
        // One such sample would leave the state of every filter after it not a number.
        const bool clean = shortInput || karbis_wrapper::AllFinite(*in, inOffset, n);
        // In the usual case the processor reads the caller's memory directly. A different format,
        // a short input or a bad sample leads through the conversion buffer instead, which leaves
        // the caller's input unchanged.
        if (in->GetAudioCodecType() != _inputCodec || shortInput || !clean) {
            // The buffer still holds an earlier cycle's audio; cleared first, the part that the
            // copy does not fill is silence.
            if (shortInput)
                _inputConversion->ClearAudioSamples(0, n);
            _inputConversion->CopyAudio(*in, 0, inOffset, n);
            in = _inputConversion.get();
            inOffset = 0;
            // Done after the conversion, so a value that became infinite only by being converted
            // is caught as well.
            nonFinite = karbis_wrapper::ZeroNonFinite(*_inputConversion, n);
        }
        // An output of the processor's own format is written directly; any other gets the result
        // by a converting copy after the cycle. Writing starts at frame 0 of the output, whatever
        // the input offset.
        const bool interim = output->GetAudioCodecType() != _outputCodec;
        AudioBuffer* out = interim ? _outputConversion.get() : output.get();
        const void* inputs[1] = {in->GetSampleMemoryPtrByOffset(inOffset)};
        void* outputs[1] = {out->GetBufferSpaceForWriting(0, n).first};
        if (inputs[0] != nullptr && outputs[0] != nullptr) {
            // The buffers are handed over anew in every cycle, after its start and before the
            // processing.
            _StartCycle();
            _SetCycleInputBuffers(inputs);
            _SetCycleOutputBuffers(outputs);
            if (!_meterResultPointers.empty())
                _SetCycleMeasureBuffers(_meterResultPointers.data());
            _ProcessCycle();
        }
        if (interim)
            output->CopyAudio(*out, 0, 0, n);
    }
    // Commands run on the audio thread after the cycle, so they cannot overlap with _ProcessCycle.
    // Their running time is added to that of this call.
    _RunPendingCommand();
    return nonFinite;
}

void AudioProcessorKarbisWrapper::_RunPendingCommand() noexcept {
    // A cheap look first: with nothing pending, a cycle costs one relaxed load and no atomic
    // exchange.
    if (_commandState.load(std::memory_order_relaxed) != kPending)
        return;
    uint32_t expected = kPending;
    // The control side may withdraw the command between the look and this exchange, and then
    // nothing is run. The acquire pairs with the release that set kPending, which makes _command
    // visible here.
    if (!_commandState.compare_exchange_strong(expected, kRunning, std::memory_order_acquire))
        return;
    bool result = false;
    try {
        // An empty function counts as a failure. Exceptions must be caught, because one that left
        // this noexcept function would end the program.
        result = _command ? _command() : false;
    } catch (...) {
        result = false;
    }
    // The result has to be stored before the state: the release on kIdle is what lets the waiting
    // thread read it without a stronger order.
    _commandResult.store(result, std::memory_order_relaxed);
    _commandState.store(kIdle, std::memory_order_release);
}

// ---------------------------------------------------------------- commands

template <class F>
bool AudioProcessorKarbisWrapper::_InTurn(F&& operation) {
    // Tried in steps of 1 ms (a timed lock's wait is hidden from the thread sanitizer).
    const auto limit = std::chrono::steady_clock::now() + kTurnWait;
    // The mutex is recursive, so an operation may call another method that takes a turn on the
    // same thread.
    std::unique_lock<std::recursive_mutex> turn(_turn, std::try_to_lock);
    while (!turn.owns_lock()) {
        // A caller that gets no turn in time returns false without having run its operation.
        if (std::chrono::steady_clock::now() >= limit)
            return false;
        karbis_wrapper::SleepOneMs();
        turn.try_lock();
    }
    // The lock is held until the operation has returned or thrown.
    return operation();
}

bool AudioProcessorKarbisWrapper::_ExecFuncByProcAndWait(std::function<bool()> command) {
    // Callers come one at a time (_InTurn). A command left by a caller that timed out and not
    // yet taken is withdrawn; one that is running is waited for within the same limit.
    uint32_t expected = kPending;
    // Changes only a pending state: an idle slot stays idle, and a running command is left to
    // finish in the loop below.
    _commandState.compare_exchange_strong(expected, kIdle, std::memory_order_acquire);
    int polls = 0;
    // Both waits share one count of polls of about 1 ms each. If the previous command takes 30 of
    // them, the new one has 30 fewer to finish in.
    while (_commandState.load(std::memory_order_acquire) != kIdle) {
        if (++polls > kCommandPolls)
            return false;
        karbis_wrapper::SleepOneMs();
    }
    // Idle: the audio side does not touch the slot, so the previous command is destroyed here.
    _command = std::move(command);
    // The release publishes _command, so this has to come after the assignment. From here on the
    // slot belongs to the audio side until the state is idle again.
    _commandState.store(kPending, std::memory_order_release);
    for (; polls < kCommandPolls; ++polls) {
        karbis_wrapper::SleepOneMs();
        // Only the audio side can have set kIdle here, as other callers are kept out by the turn,
        // so the result is that of this command.
        if (_commandState.load(std::memory_order_acquire) == kIdle)
            return _commandResult.load(std::memory_order_relaxed);
    }
    // False means only that the command did not finish in time. It may still run in a later cycle
    // unless the next caller withdraws it, so a command must not refer to the caller's local
    // variables.
    return false;
}

bool AudioProcessorKarbisWrapper::ConnectOutputTo(int element, uint32_t output) {
    return _InTurn([&] {
        // The inner function copies its values because it may outlive this call after a timeout.
        // The outer one may use references, since it runs before _InTurn returns. A negative
        // element restores the processor's own connections.
        return _ExecFuncByProcAndWait([this, element, output] {
            if (element >= 0)
                return ConnectOutputToElement(0, uint32_t(element), output);
            RestoreOutputConnections();
            return true;
        });
    });
}

bool AudioProcessorKarbisWrapper::SaveProcessor(JSON::Value& preset) {
    return _InTurn([&] {
        try {
            // Filled in a local value and moved out at the end, so the caller's preset is
            // unchanged when a step throws.
            JSON::Value document;
            SaveElementsToJson(document);
            ToJson(document);
            preset = std::move(document);
            return true;
        } catch (...) {
            return false;
        }
    });
}

bool AudioProcessorKarbisWrapper::_WriteJsonFile(const std::wstring& path, const JSON::Value& value) const {
    std::string text;
    // The whole text is made before the file is touched, so a failed conversion leaves an existing
    // file as it was.
    try {
        value.GetStringUtf8(text);
    } catch (...) {
        return false;
    }
    ErrInfo written = fs::WriteStringToFile(path.c_str(), text);
    return written.IsOk();
}

std::pair<bool, std::wstring> AudioProcessorKarbisWrapper::SaveProcessor(const std::wstring_view& name) {
    if (karbis::HasForbiddenPresetCharacter(name))
        return {false, std::wstring()};
    // The path is always in the customer folder, and fullName carries the custom prefix even when
    // the caller passed a factory name.
    auto [path, fullName] = _presets.GetProcCustomPresetPath(name);
    if (path.empty())
        return {false, std::wstring()};
    JSON::Value preset;
    if (!SaveProcessor(preset))
        return {false, std::wstring()};
    // When the write fails, the full name is still returned, next to false.
    return {_WriteJsonFile(path, preset), fullName};
}

bool AudioProcessorKarbisWrapper::DeleteProcessorPreset(const std::wstring_view& name) {
    return _presets.DeleteProcCustomPreset(name);
}

const std::wstring& AudioProcessorKarbisWrapper::GetElementType(uint32_t element) const {
    if (element >= _info.Elements.size())
        return audioprocessor::ElementTypeEnumToName(audioprocessor::ElementType::Undefined);
    return _info.Elements[element].Type;
}

bool AudioProcessorKarbisWrapper::DefaultElement(uint32_t element) {
    return _InTurn([&] {
        const bool ok = SetFactoryValues(element);
        // Checked even after a failure, because some of the values may have been set before it.
        _CheckSavedParameterValues();
        return ok;
    });
}

bool AudioProcessorKarbisWrapper::LoadElement(uint32_t element, const JSON::Value& settings) {
    if (element >= GetNumberOfElements())
        return false;
    return _InTurn([&] {
        bool ok = false;
        try {
            // Unlike the load in the constructor, this makes a single attempt and logs no
            // messages.
            ok = FromJson(element, settings, true, false, nullptr);
        } catch (...) {
            ok = false;
        }
        _CheckSavedParameterValues();
        return ok;
    });
}

bool AudioProcessorKarbisWrapper::SaveElement(uint32_t element, JSON::Value& settings) {
    if (element >= GetNumberOfElements())
        return false;
    return _InTurn([&] {
        try {
            JSON::Value document;
            ToJson(element, document);
            settings = std::move(document);
            return true;
        } catch (...) {
            return false;
        }
    });
}

bool AudioProcessorKarbisWrapper::LoadElement(uint32_t element, const std::wstring_view& presetName) {
    if (karbis::HasForbiddenPresetCharacter(presetName) || element >= GetNumberOfElements())
        return false;
    // The element's type is part of the file name, so a preset saved for one type is not found for
    // an element of another type.
    const std::wstring path = _presets.GetElementPresetPath(presetName, GetElementType(element));
    if (path.empty())
        return false;
    JSON::Value settings;
    try {
        if (!JSON::Value::ParseFile(path, settings))
            return false;
    } catch (...) {
        return false;
    }
    // The file is read and parsed before the turn is taken, so a slow disk does not hold up other
    // callers.
    return LoadElement(element, settings);
}

bool AudioProcessorKarbisWrapper::SaveElement(uint32_t element, const std::wstring_view& presetName) {
    if (karbis::HasForbiddenPresetCharacter(presetName) || element >= GetNumberOfElements())
        return false;
    const std::wstring path = _presets.GetElementPresetPath(presetName, GetElementType(element));
    if (path.empty())
        return false;
    JSON::Value settings;
    // The file is written only when the settings could be taken, and after the turn has ended.
    return SaveElement(element, settings) && _WriteJsonFile(path, settings);
}

std::pair<bool, std::vector<std::wstring>> AudioProcessorKarbisWrapper::GetSavedFilesListForElement(
    uint32_t element) const {
    // False marks an unknown element; a known element without saved files gives true and an empty
    // list.
    if (element >= _info.Elements.size())
        return {false, {}};
    return {true, _presets.GetElementPresetsList(_info.Elements[element].Type)};
}

bool AudioProcessorKarbisWrapper::DeleteElementPreset(uint32_t element, const std::wstring_view& presetName) {
    if (element >= _info.Elements.size())
        return false;
    return _presets.DeleteElementPreset(presetName, _info.Elements[element].Type);
}

// ---------------------------------------------------------------- parameters

template <class V>
bool AudioProcessorKarbisWrapper::_GetTyped(uint32_t index, V& value) const {
    // The type of value selects the base class's overload. Reading takes no turn, and an exception
    // is reported as false.
    try {
        return DorvFlexy::GetParameterValue(index, value);
    } catch (...) {
        return false;
    }
}

template <class V>
bool AudioProcessorKarbisWrapper::_SetTyped(uint32_t index, V value) {
    return _InTurn([&] {
        bool ok = false;
        try {
            ok = DorvFlexy::SetParameterValue(index, value);
        } catch (...) {
            ok = false;
        }
        // A refused value changes nothing worth comparing, so the changed flag is updated only
        // after a success.
        if (ok)
            _CheckSavedParameterValues();
        return ok;
    });
}

bool AudioProcessorKarbisWrapper::GetParameterValue(uint32_t index, int& value) const {
    int32_t v = 0;
    const bool ok = _GetTyped(index, v);
    // The caller's variable is written only on success.
    if (ok)
        value = v;
    return ok;
}
bool AudioProcessorKarbisWrapper::GetParameterValue(uint32_t index, long& value) const {
    // int64_t and long need not be the same type, so the value passes through a variable of the
    // fixed-width one.
    int64_t v = 0;
    const bool ok = _GetTyped(index, v);
    if (ok)
        value = static_cast<long>(v);
    return ok;
}
bool AudioProcessorKarbisWrapper::GetParameterValue(uint32_t index, float& value) const {
    return _GetTyped(index, value);
}
bool AudioProcessorKarbisWrapper::GetParameterValue(uint32_t index, double& value) const {
    return _GetTyped(index, value);
}

// Gives every type as a double. A failed read and an unknown type both give 0.0, which cannot be
// told from a real zero.
double AudioProcessorKarbisWrapper::GetParamValue(uint32_t index) const {
    switch (GetParameterType(index)) {
    case ParameterType::Enum32:
    case ParameterType::ConstEnum32:
    case ParameterType::Int32: {
        int32_t v = 0;
        return _GetTyped(index, v) ? double(v) : 0.0;
    }
    case ParameterType::Int64: {
        int64_t v = 0;
        // A double holds whole numbers exactly only up to 2 to the power of 53: 9007199254740993
        // comes back as 9007199254740992.
        return _GetTyped(index, v) ? double(v) : 0.0;
    }
    case ParameterType::Float32:
    case ParameterType::ConstFloat32: {
        float v = 0.0f;
        return _GetTyped(index, v) ? double(v) : 0.0;
    }
    case ParameterType::Float64:
    case ParameterType::ConstFloat64: {
        double v = 0.0;
        return _GetTyped(index, v) ? v : 0.0;
    }
    default:
        return 0.0;
    }
}

bool AudioProcessorKarbisWrapper::SetParameterValue(uint32_t index, int value) {
    return _SetTyped(index, int32_t(value));
}
bool AudioProcessorKarbisWrapper::SetParameterValue(uint32_t index, long value) {
    return _SetTyped(index, int64_t(value));
}
bool AudioProcessorKarbisWrapper::SetParameterValue(uint32_t index, float value) {
    return _SetTyped(index, value);
}
bool AudioProcessorKarbisWrapper::SetParameterValue(uint32_t index, double value) {
    return _SetTyped(index, value);
}

bool AudioProcessorKarbisWrapper::SetParamValue(uint32_t index, const double& value) {
    // The parameter's own type decides the conversion: 3.9 sets an integer or enum parameter to 3,
    // and NaN is refused for them. Constants and unknown types give false.
    switch (GetParameterType(index)) {
    case ParameterType::Enum32:
    case ParameterType::Int32: {
        int32_t v = 0;
        return karbis_wrapper::TruncateClamped(value, v) && _SetTyped(index, v);
    }
    case ParameterType::Int64: {
        int64_t v = 0;
        return karbis_wrapper::TruncateClamped(value, v) && _SetTyped(index, v);
    }
    case ParameterType::Float32:
        return _SetTyped(index, static_cast<float>(value));
    case ParameterType::Float64:
        return _SetTyped(index, value);
    default:
        return false;
    }
}

KarbisParamsCollection AudioProcessorKarbisWrapper::GetAllParameters() const {
    KarbisParamsCollection collection;
    // Tracked values come first and constants after them, not in the processor's order; update
    // flags are left out.
    collection.ParameterValues.reserve(_trackedParameters.size() + _constParameters.size());
    for (const uint32_t index : _trackedParameters)
        collection.ParameterValues.push_back({index, GetParamValue(index)});
    for (const uint32_t index : _constParameters)
        collection.ParameterValues.push_back({index, GetParamValue(index)});
    collection.ParameterValuesChanged = AreParameterValuesChanged();
    return collection;
}

std::pair<KarbisParamsCollection, bool> AudioProcessorKarbisWrapper::GetElementParameters(uint32_t element) const {
    KarbisParamsCollection collection;
    collection.ParameterValuesChanged = AreParameterValuesChanged();
    // The changed flag is filled in even for an unknown element.
    if (element >= _elementParameters.size())
        return {collection, false};
    for (const uint32_t index : _elementParameters[element])
        collection.ParameterValues.push_back({index, GetParamValue(index)});
    return {collection, true};
}

std::pair<KarbisParamsCollection, bool> AudioProcessorKarbisWrapper::SetParamValueAndGetChangedParams(
    uint32_t index, const double& value) {
    // The result of setting is not passed on: a refused value shows only as an unchanged number in
    // the list. The returned bool tells whether the element was found.
    SetParamValue(index, value);
    return GetElementParameters(GetElementIndexByParameterIndex(index));
}

void AudioProcessorKarbisWrapper::GetAllConstParameters(KarbisParamsCollection& collection) const {
    // Resizing and overwriting reuses the caller's memory when the same collection is passed
    // again.
    collection.ParameterValues.resize(_constParameters.size());
    for (size_t k = 0; k < _constParameters.size(); ++k)
        collection.ParameterValues[k] = {_constParameters[k], GetParamValue(_constParameters[k])};
    collection.ParameterValuesChanged = AreParameterValuesChanged();
}

void AudioProcessorKarbisWrapper::GetElementsToUpdate(std::vector<uint32_t>& elements) const {
    elements.clear();
    // An element with two flags set is listed twice. A flag that cannot be read counts as 0.0 and
    // is not listed.
    for (const ElemPar& update : _updateParameters)
        if (GetParamValue(update.parameter) != 0.0)
            elements.push_back(update.element);
}

bool AudioProcessorKarbisWrapper::AreParameterValuesChanged() const {
    // An object made for testing elements never reports changes, although the flag is still kept.
    // Relaxed order is enough, as no other data is read on the strength of this flag.
    return !_testElements && _changed.load(std::memory_order_relaxed);
}

void AudioProcessorKarbisWrapper::MarkParameterValuesUnsaved() {
    // This mark outlasts comparisons: while it is set, _CheckSavedParameterValues reports a change
    // even if all values equal the saved ones. UpdateSavedParameterValues clears it.
    _markedUnsaved = true;
    _changed = true;
}

void AudioProcessorKarbisWrapper::UpdateSavedParameterValues() {
    // The saved values are the control side's: one writer at a time.
    const bool done = _InTurn([&] {
        // Both sizes are tested because the snapshot stays empty when the constructor stopped
        // before taking it.
        for (size_t k = 0; k < _trackedParameters.size() && k < _savedValues.size(); ++k)
            _savedValues[k] = GetParamValue(_trackedParameters[k]);
        _markedUnsaved = false;
        _changed = false;
        return true;
    });
    (void)done;  // a turn not had leaves the values marked changed, which is what they may be
}

void AudioProcessorKarbisWrapper::_CheckSavedParameterValues() {
    if (_markedUnsaved) {
        _changed = true;
        return;
    }
    // Values are compared with the snapshot, not counted as edits: with 0.5 saved, setting 0.75
    // marks a change and setting 0.5 again clears it. The loop stops at the first difference.
    for (size_t k = 0; k < _trackedParameters.size() && k < _savedValues.size(); ++k) {
        const double now = GetParamValue(_trackedParameters[k]);
        // A NaN on either side counts as a difference.
        if (!(now == _savedValues[k])) {
            _changed = true;
            return;
        }
    }
    _changed = false;
}

}  // namespace media
