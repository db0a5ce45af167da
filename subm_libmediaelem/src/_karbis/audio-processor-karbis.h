#pragma once

// The audio processor in the media graph: the preset store, the control surface of one running
// processor instance, and the node that runs the programme through it.
//
// The store keeps presets as JSON files in a base folder: factory presets in the folder itself
// ("factory:" + name, never written by the service), customer presets in "customer"
// ("custom:" + name), element presets in "elements" (name + ".karbis-" + element type name), the
// processor's work folder "work". Every operation refuses a preset name that could reach outside
// its folder (empty, ".", "..", a path or other forbidden character, a control character).
//
// The node cuts its source's stereo audio into cycles, runs each through the current processor
// instance and hands out one processed cycle per pull; without an instance it passes a copy. A
// preset switch builds the new instance on the calling thread, lets it settle next to the old
// one (which is still heard) and then cross-fades to it. Threads: SwitchPreset, ClearPreset,
// GetProcessor and the statistics may be called from the control thread while the audio thread
// pulls; the set-up calls (SetupProcessingCycle, SetupCrossFade, SuggestAudioFormat,
// SuggestAudioBufferSampleSize, SelectStreamToProcess, ConnectMediaSource, Reset) are made while
// the node is not pulled. The audio thread takes no lock, and instances it lets go of are
// released on the control side.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "_karbis/karbis-processor-info.h"
#include "json/json_value.h"
#include "media-graph-interfaces.h"

namespace media {

class IAudioProcessorKarbisPresets {
public:
    virtual ~IAudioProcessorKarbisPresets() = default;

    // "factory:" names, then "custom:" names, each in file-name order.
    virtual std::vector<std::wstring> GetPresetsList() const = 0;
    // The parsed preset and its full name; (undefined, empty) when none reads. "custom:" reads
    // the customer preset; "factory:" and a name without prefix look in the factory folder first.
    virtual std::pair<JSON::Value, std::wstring> GetPreset(const std::wstring_view& name) const = 0;
    // The customer file of the name without prefix and "custom:" + that name; both empty for a
    // refused name.
    virtual std::pair<std::wstring, std::wstring> GetProcCustomPresetPath(const std::wstring_view& name) const = 0;
    virtual bool DeleteProcCustomPreset(const std::wstring_view& name) const = 0;
    // Empty for a refused name.
    virtual std::wstring GetElementPresetPath(const std::wstring_view& name, const std::wstring& typeName) const = 0;
    virtual std::vector<std::wstring> GetElementPresetsList(const std::wstring& typeName) const = 0;
    virtual bool DeleteElementPreset(const std::wstring_view& name, const std::wstring& typeName) const = 0;
    // The processor's working folder, ending in a separator.
    virtual std::wstring GetProcWorkDirPath() const = 0;
};

// One running processor instance as the control side sees it. Element indices are those of the
// processor info; parameter indices are processor-wide. Load, save, factory values and
// parameter writes run on the calling thread: the elements hand what they are given over to the
// audio thread themselves, ready, so that the audio thread allocates nothing for a command and a
// command needs no cycle. The monitor tap, a connection change, runs on the audio thread at the
// end of its next cycle while the caller waits (at most about one second: false when no cycle
// came); it owns its arguments, so one that runs after its caller gave up touches nothing of the
// caller's. Several control threads may call at once: a command or write that meets another in
// flight waits its turn (at most a few seconds, then false); parameter reads go to the processor
// directly.
class IKarbisWrapper {
public:
    virtual ~IKarbisWrapper() = default;

    virtual const KarbisProcessorInfo& GetKarbisPresetInfo() const = 0;
    // element >= 0: output 0 listens to that output of that element; < 0: back to its own input.
    virtual bool ConnectOutputTo(int element, uint32_t output) = 0;
    // Structure and settings of every element.
    virtual bool SaveProcessor(JSON::Value& preset) = 0;
    // As a customer preset: (written, "custom:" + name); the name is empty when refused.
    virtual std::pair<bool, std::wstring> SaveProcessor(const std::wstring_view& name) = 0;
    virtual bool DeleteProcessorPreset(const std::wstring_view& name) = 0;
    // "Undefined" for an index out of range.
    virtual const std::wstring& GetElementType(uint32_t element) const = 0;
    virtual bool DefaultElement(uint32_t element) = 0;
    virtual bool LoadElement(uint32_t element, const JSON::Value& settings) = 0;
    virtual bool SaveElement(uint32_t element, JSON::Value& settings) = 0;
    virtual bool LoadElement(uint32_t element, const std::wstring_view& presetName) = 0;
    virtual bool SaveElement(uint32_t element, const std::wstring_view& presetName) = 0;
    virtual std::pair<bool, std::vector<std::wstring>> GetSavedFilesListForElement(uint32_t element) const = 0;
    virtual bool DeleteElementPreset(uint32_t element, const std::wstring_view& presetName) = 0;
    virtual bool GetParameterValue(uint32_t index, int& value) const = 0;
    virtual bool GetParameterValue(uint32_t index, long& value) const = 0;
    virtual bool GetParameterValue(uint32_t index, float& value) const = 0;
    virtual bool GetParameterValue(uint32_t index, double& value) const = 0;
    // 0.0 when it cannot be read.
    virtual double GetParamValue(uint32_t index) const = 0;
    virtual bool SetParameterValue(uint32_t index, int value) = 0;
    virtual bool SetParameterValue(uint32_t index, long value) = 0;
    virtual bool SetParameterValue(uint32_t index, float value) = 0;
    virtual bool SetParameterValue(uint32_t index, double value) = 0;
    // Converted to the parameter's type (integers truncated toward zero); false for the constant
    // types.
    virtual bool SetParamValue(uint32_t index, const double& value) = 0;
    virtual KarbisParamsCollection GetAllParameters() const = 0;
    virtual std::pair<KarbisParamsCollection, bool> GetElementParameters(uint32_t element) const = 0;
    // Throws std::invalid_argument for an index that names no parameter.
    virtual std::pair<KarbisParamsCollection, bool> SetParamValueAndGetChangedParams(uint32_t index,
                                                                                     const double& value) = 0;
    virtual void GetAllConstParameters(KarbisParamsCollection& collection) const = 0;
    virtual void GetElementsToUpdate(std::vector<uint32_t>& elements) const = 0;
    virtual bool AreParameterValuesChanged() const = 0;
    virtual void MarkParameterValuesUnsaved() = 0;
    virtual void UpdateSavedParameterValues() = 0;
};

class IAudioProcessorKarbis : public IMediaProcessor, public IMediaStreamStatistics {
public:
    // Output rate (0: only the cycle) and frames per cycle (0: unchanged). While an instance is
    // installed, switching or pending, a rate or cycle other than the one it was built for is
    // refused (logged once).
    virtual void SetupProcessingCycle(uint32_t sampleRate, uint32_t cycleSamples) = 0;
    // Settling and fade times in ms for the next switch.
    virtual void SetupCrossFade(uint32_t settleMs, uint32_t fadeMs) = 0;
    // Fades to the unprocessed programme.
    virtual void ClearPreset() = 0;
    // False, with nothing changed, before set-up or when the preset does not build a processor
    // with one stereo 32- or 64-bit input and output.
    virtual bool SwitchPreset(const JSON::Value& preset, bool testElements) = 0;
    // The instance of the last switch, from the moment SwitchPreset has returned (while it
    // settles and fades in too); empty in pass-through and from ClearPreset on.
    virtual std::shared_ptr<IKarbisWrapper> GetProcessor() = 0;
};

// A new store on the folder (normalised, with a trailing separator); its "customer" and
// "elements" subfolders are created with any missing parents. Every call makes a new store.
std::shared_ptr<IAudioProcessorKarbisPresets> GetAudioProcessorKarbisPresets(const std::wstring_view& baseFolder);

// A new node holding the store as given (an empty one included: it then builds no instance).
std::shared_ptr<IAudioProcessorKarbis> CreateAudioProcessorKarbis(std::shared_ptr<IAudioProcessorKarbisPresets> presets);

}  // namespace media
