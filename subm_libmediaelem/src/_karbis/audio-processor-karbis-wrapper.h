#pragma once

// One running instance of the audio processor: the element graph of one preset, checked to have
// one stereo input and one stereo output of 32- or 64-bit samples, driven one cycle at a time by
// the media node on the audio thread, and controlled through IKarbisWrapper from the control
// thread.
//
// Commands (load, save, factory values, monitor tap) are handed to the audio thread through one
// slot and run at the end of its next cycle. The slot's state says who owns it: idle (the
// control side may store), pending (stored; the audio side may take it), running (the audio side
// runs it). A command that timed out stays pending and runs at a later cycle unless the next
// command withdraws it first; either way it keeps its own copies of its arguments, and the
// command object is destroyed only on the control side. Everything the audio thread needs for a
// cycle is allocated at construction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "_karbis/audio-processor-karbis.h"
#include "audio-buffer.h"
#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/meter-elements.h"

namespace media {

namespace karbis_wrapper {
// Whether the `frames` frames from `offset` hold only finite samples (integer ones always are).
bool AllFinite(const AudioBuffer& buffer, int64_t offset, int64_t frames);
// The samples of the first `frames` frames that are not finite become 0; the answer is their
// number.
uint32_t ZeroNonFinite(AudioBuffer& buffer, int64_t frames);
}  // namespace karbis_wrapper

class AudioProcessorKarbisWrapper final : public IKarbisWrapper, private audioprocessor::DorvFlexy {
public:
    struct ElemPar {
        uint32_t element;
        uint32_t parameter;
    };

    // Polls of 1 ms a control operation waits for its command on the audio thread.
    static constexpr int kCommandPolls = 1000;
    // How long a control operation waits for one of another thread to finish.
    static constexpr std::chrono::seconds kTurnWait{5};

    AudioProcessorKarbisWrapper(uint32_t sampleRate, uint32_t cycleSamples, const JSON::Value& preset,
                                IAudioProcessorKarbisPresets& presets, bool testElements);
    ~AudioProcessorKarbisWrapper() override;
    AudioProcessorKarbisWrapper(const AudioProcessorKarbisWrapper&) = delete;
    AudioProcessorKarbisWrapper& operator=(const AudioProcessorKarbisWrapper&) = delete;

    bool IsValid() const { return created; }
    uint32_t GetWrapperSampleRate() const { return GetSampleRate(); }
    SampleCounter GetCycleSamples() const { return _cycleSamples; }

    // Audio thread: the cycle whose input starts at `offset` in `input` (at least the cycle's
    // frames from there), written into `output` from frame 0; then a pending command. Input
    // samples that are not finite enter the graph as 0 (the input buffer is left as it is); the
    // answer is their number.
    uint32_t DoProcessCycle(const AudioBufferPtr& input, const SampleCounter& offset, const AudioBufferPtr& output);

    // ---- IKarbisWrapper
    const KarbisProcessorInfo& GetKarbisPresetInfo() const override { return _info; }
    bool ConnectOutputTo(int element, uint32_t output) override;
    bool SaveProcessor(JSON::Value& preset) override;
    std::pair<bool, std::wstring> SaveProcessor(const std::wstring_view& name) override;
    bool DeleteProcessorPreset(const std::wstring_view& name) override;
    const std::wstring& GetElementType(uint32_t element) const override;
    bool DefaultElement(uint32_t element) override;
    bool LoadElement(uint32_t element, const JSON::Value& settings) override;
    bool SaveElement(uint32_t element, JSON::Value& settings) override;
    bool LoadElement(uint32_t element, const std::wstring_view& presetName) override;
    bool SaveElement(uint32_t element, const std::wstring_view& presetName) override;
    std::pair<bool, std::vector<std::wstring>> GetSavedFilesListForElement(uint32_t element) const override;
    bool DeleteElementPreset(uint32_t element, const std::wstring_view& presetName) override;
    bool GetParameterValue(uint32_t index, int& value) const override;
    bool GetParameterValue(uint32_t index, long& value) const override;
    bool GetParameterValue(uint32_t index, float& value) const override;
    bool GetParameterValue(uint32_t index, double& value) const override;
    double GetParamValue(uint32_t index) const override;
    bool SetParameterValue(uint32_t index, int value) override;
    bool SetParameterValue(uint32_t index, long value) override;
    bool SetParameterValue(uint32_t index, float value) override;
    bool SetParameterValue(uint32_t index, double value) override;
    bool SetParamValue(uint32_t index, const double& value) override;
    KarbisParamsCollection GetAllParameters() const override;
    std::pair<KarbisParamsCollection, bool> GetElementParameters(uint32_t element) const override;
    std::pair<KarbisParamsCollection, bool> SetParamValueAndGetChangedParams(uint32_t index,
                                                                             const double& value) override;
    void GetAllConstParameters(KarbisParamsCollection& collection) const override;
    void GetElementsToUpdate(std::vector<uint32_t>& elements) const override;
    bool AreParameterValuesChanged() const override;
    void MarkParameterValuesUnsaved() override;
    void UpdateSavedParameterValues() override;

private:
    enum CommandState : uint32_t { kIdle = 0, kPending = 1, kRunning = 2 };

    bool _CollectPresetInfo();
    bool _LoadJsonParameters(const JSON::Value& preset);
    void _CheckSavedParameterValues();
    template <class V>
    bool _GetTyped(uint32_t index, V& value) const;
    template <class V>
    bool _SetTyped(uint32_t index, V value);
    // Control side: stores the command and waits for its result; false on time-out.
    bool _ExecFuncByProcAndWait(std::function<bool()> command);
    // Control side: `operation` once the operations of other threads in flight are done (false
    // without it when that takes longer than kTurnWait).
    template <class F>
    bool _InTurn(F&& operation);
    // Audio side, at the end of a cycle.
    void _RunPendingCommand() noexcept;
    bool _WriteJsonFile(const std::wstring& path, const JSON::Value& value) const;

    SampleCounter _cycleSamples;
    AudioCodecType _inputCodec = AudioCodecType::Undefined;
    AudioCodecType _outputCodec = AudioCodecType::Undefined;
    AudioFormatPtr _inputFormat;
    AudioFormatPtr _outputFormat;
    // Made once, for a cycle whose input or output is of another sample type.
    AudioBufferPtr _inputConversion;
    AudioBufferPtr _outputConversion;
    std::vector<audioprocessor::MeterResultData> _meterResults;
    std::vector<void*> _meterResultPointers;
    KarbisProcessorInfo _info;
    std::vector<std::vector<uint32_t>> _elementParameters;
    std::vector<uint32_t> _constParameters;
    std::vector<uint32_t> _trackedParameters;
    std::vector<ElemPar> _updateParameters;
    std::vector<double> _savedValues;
    std::atomic<bool> _changed{false};
    std::atomic<bool> _markedUnsaved{false};
    const bool _testElements;
    IAudioProcessorKarbisPresets& _presets;
    // Control operations one at a time; recursive, as operations are made of others.
    std::recursive_mutex _turn;
    std::function<bool()> _command;
    std::atomic<bool> _commandResult{false};
    std::atomic<uint32_t> _commandState{kIdle};
};

}  // namespace media
