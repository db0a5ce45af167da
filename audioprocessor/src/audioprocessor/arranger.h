#pragma once

// Owner and driver of one audio-processor graph: its elements, their shared work memory, the
// lists of the graph's inputs, outputs and measurement points, the control-panel groups, and the
// processor-wide parameter index through which clients read and write every element parameter
// by number or by qualified name ("arranger:element:parameter").
//
// Threads: cycles, set-up, settings loading and the monitor tap run on one thread (the audio
// thread once cycles run). Parameters may be read and written from a control thread while cycles
// run: the tables here do not change after _FinalSetup, and each element hands a changed value
// over to its processing itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audioprocessor/element-base.h"
#include "audioprocessor/element-interfaces.h"

namespace JSON {
class Value;
}

namespace audioprocessor {

struct ParameterInfo {
    std::string name;  // qualified
    ParameterType type = ParameterType::None;
    uint32_t index = 0;  // processor-wide number
    ParameterRange range;
    uint32_t guiRow = 0;
    float guiWidthFactor = 1.0f;
    uint32_t guiClr = 0;
};

struct ParamGroupInfo {
    std::string name;  // qualified
    ParameterType type = ParameterType::None;
    std::vector<std::string> memberNames;
};

struct ElementInfo {
    std::string name;  // arranger name ":" element name
    std::string description;
    ElementType type = ElementType::Undefined;
    uint32_t numOutputs = 0;
    uint32_t firstParam = 0;
    uint32_t paramCount = 0;
    uint32_t guiGroup = 0;
};

struct ElementFactoryAccess;

class AArranger {
public:
    // One element as a structure describes it: what the factory makes. The defaults are those a
    // structure member leaves in place when it does not name the field.
    struct ElementFactoryArgs {
        ElementType type = ElementType::Undefined;
        std::string name;  // UTF-8
        uint32_t numch = 0;
        uint32_t numinputs = 0;
        uint32_t numoutputs = 0;  // carried only: no element type takes it
        double pullmsecs = 1.5;
        double gainmin = -40.0;
        double gainmax = 20.0;
        uint32_t numfilters = 5;
    };

    // Presets are outside input: a structure with more members, or an element with more channels
    // or inputs, does not build.
    static constexpr uint32_t kMaxStructureElements = 1000;
    static constexpr uint32_t kMaxStructureChannels = 64;
    static constexpr uint32_t kMaxStructureInputs = 64;

    struct ElementDescriptor {
        AElementBase* element = nullptr;  // owned
        uint32_t firstParam = 0;
        uint32_t paramCount = 0;
        uint32_t firstGroup = 0;
        uint32_t groupCount = 0;
        uint32_t guiGroup = 0;
    };

    AArranger(std::string_view name, uint32_t sampleRate, uint32_t cycleFrames, std::string_view workFolder);
    AArranger(const AArranger&) = delete;
    AArranger& operator=(const AArranger&) = delete;
    // Deletes every element in id order.
    virtual ~AArranger();

    const std::string& GetName() const { return _name; }
    uint32_t GetSampleRate() const { return _sampleRate; }
    uint32_t GetCycleFrames() const { return _cycleFrames; }
    const std::string& GetWorkFolder() const { return _workFolder; }

    // ---- element registry
    // Appends the element (which the arranger then owns) and enters it in the role lists; the
    // element's id is the returned index. The caller has made sure the name is new.
    uint32_t _RegisterElement(AElementBase* element);
    AElementBase* GetElement(uint32_t id) const;
    uint32_t GetNumberOfElements() const { return static_cast<uint32_t>(_elements.size()); }
    // kUnregisteredElementId when unknown.
    uint32_t FindElementIndex(const std::string& name) const;

    uint32_t GetNumberOfInputs() const { return static_cast<uint32_t>(_inputs.size()); }
    uint32_t GetNumberOfOutputs() const { return static_cast<uint32_t>(_outputs.size()); }
    uint32_t GetNumberOfMeasures() const { return static_cast<uint32_t>(_measures.size()); }
    // An index beyond the list throws.
    const std::string& GetInputName(uint32_t k) const;
    uint32_t GetInputNumChans(uint32_t k) const;
    uint32_t GetInputBitness(uint32_t k) const;
    const std::string& GetOutputName(uint32_t k) const;
    uint32_t GetOutputNumChans(uint32_t k) const;
    uint32_t GetOutputBitness(uint32_t k) const;
    const std::string& GetMeasureName(uint32_t k) const;

    // ---- control-panel groups (layout only; group 0 "Other" holds every element not assigned)
    uint32_t _AddGuiGroupGetIndex(const std::string& name);
    bool _AddGuiGroupWithIndex(const std::string& name, uint32_t number);
    void _AssignElemToGuiGroup(AElementBase* element, const std::string& name);
    // 0xFFFFFFFF when unknown.
    uint32_t GetGuiGroupIndex(const std::string& name) const;
    // Empty when out of range.
    std::string GetGuiGroupName(uint32_t number) const;
    uint32_t GetNumberOfGuiGroups() const { return static_cast<uint32_t>(_guiGroupNames.size()); }

    // ---- set-up
    bool _CheckElementConsistency(const AElementBase* element) const;
    // Work memory, parameter tables, every element's CompleteSetup and CheckElementSetup, then
    // the name index. False at the first failing step; the elements stay in place.
    bool _FinalSetup();
    bool _CompleteElementsSetup();
    bool _CheckElementsSetup();
    // The element's SetDefaultParameterValues; false for a bad index or when it throws.
    bool SetFactoryValues(uint32_t id);
    size_t GetMemory32Size() const { return _memory32.size(); }
    size_t GetMemory64Size() const { return _memory64.size(); }
    const float* GetMemory32() const { return _memory32.data(); }
    const double* GetMemory64() const { return _memory64.data(); }

    // ---- one cycle, in this order; only after a successful _FinalSetup, with one input pointer
    // per input and one output (measure) pointer per output (measure) that needs one. Nothing is
    // checked, locked or allocated here.
    void _StartCycle();
    void _SetCycleInputBuffers(const void** buffers);
    void _SetCycleOutputBuffers(void** buffers);
    void _SetCycleMeasureBuffers(void** buffers);
    void _ProcessCycle();

    // ---- monitor tap: output `output` listens to output `sourceIndex` of element `element`
    // (never during a cycle). Only elements of the output's own sample type can be tapped.
    bool ConnectOutputToElement(uint32_t output, uint32_t element, uint32_t sourceIndex);
    void RestoreOutputConnections();

    // ---- processor-wide parameters
    uint32_t GetNumberOfParameters() const { return static_cast<uint32_t>(_paramTable.size()); }
    uint32_t GetNumberOfParamGroups() const { return static_cast<uint32_t>(_groupTable.size()); }
    // None when n is out of range.
    ParameterType GetParameterType(uint32_t n) const;
    uint32_t GetElementIndexByParameterIndex(uint32_t n) const;
    // Plain parameters only.
    bool FindParameter(std::string_view name, uint32_t& n) const;
    // The raw pair: (0, number) for a parameter, (group + 1, position) for a group member.
    bool FindParameter(std::string_view name, uint32_t& groupRef, uint32_t& n) const;
    bool FindParamGroup(std::string_view name, uint32_t& g) const;

    bool GetParameterValue(uint32_t n, int32_t& value) const;
    bool GetParameterValue(uint32_t n, int64_t& value) const;
    bool GetParameterValue(uint32_t n, float& value) const;
    bool GetParameterValue(uint32_t n, double& value) const;
    std::string EnumParameterToString(uint32_t n, int32_t value) const;
    uint32_t GetEnumParameterNumValues(uint32_t n) const;
    int32_t EnumParameterToValue(uint32_t n, std::string_view name) const;
    // A refusal of the element throws.
    template <class T>
    T GetParameterValue(uint32_t n) const;
    template <class T>
    T GetParameterValue(std::string_view name) const;

    // Values are clamped to the parameter's range unless the element checks them itself; a
    // value the parameter's type cannot hold, and a NaN or infinite value, give false.
    bool SetParameterValue(uint32_t n, const int32_t& value);
    bool SetParameterValue(uint32_t n, const int64_t& value);
    bool SetParameterValue(uint32_t n, const float& value);
    bool SetParameterValue(uint32_t n, const double& value);
    template <class T>
    bool SetParameterValue(std::string_view name, const T& value);

    bool GetParamGroupValues(uint32_t g, const float*& values) const;
    bool GetParamGroupValues(uint32_t g, const double*& values) const;
    // True once handed to the element, whatever the element answers.
    bool SetParamGroupValues(uint32_t g, const float* values);
    bool SetParamGroupValues(uint32_t g, const double* values);
    template <class T>
    const T* GetParamGroupValues(uint32_t g) const;
    template <class T>
    const T* GetParamGroupValues(std::string_view name) const;
    template <class T>
    bool SetParamGroupValues(std::string_view name, const T* values);
    // The element and its local group number; throws for a bad number, a group of another type or
    // a stale entry.
    std::pair<AElementBase*, uint32_t> _AccessParamGroup(uint32_t g, ParameterType type) const;

    std::vector<ParameterInfo> GetParameterInfoList() const;
    std::vector<ParameterInfo> GetParameterInfoList(uint32_t id) const;
    std::vector<ParamGroupInfo> GetParamGroupInfoList() const;
    std::vector<ElementInfo> GetElementInfoList() const;
    ElementInfo GetElementInfo(uint32_t id) const;

    // ---- structure and settings documents
    // Writes the structure of the graph into `structure` (undefined or an object, else throws).
    void SaveElementsToJson(JSON::Value& structure) const;
    // Writes every element's {"element_type", "settings"} under its name (the target undefined or
    // an object, else throws).
    void ToJson(JSON::Value& settings) const;
    // One element's {"element_type", "settings"}; nothing for an unknown id.
    void ToJson(uint32_t id, JSON::Value& entry) const;
    // Loads every element's settings; never throws. Without `strict` an element missing from the
    // document is only a warning; with `byName` a parameter may be found at another index.
    bool FromJson(const JSON::Value& settings, bool strict, bool byName, std::vector<std::string>* warnings);
    bool FromJson(uint32_t id, const JSON::Value& entry, bool strict, bool byName,
                  std::vector<std::string>* warnings);

protected:
    // Builds the graph from a structure document: elements in "id" order, connections, the test
    // generator when asked for, then _FinalSetup. False on any failure; what was built stays.
    bool _CreateElementsFromJson(const JSON::Value& structure, bool insertTestElements);
    void _CreateElementFromJson(const std::wstring& name, const JSON::Value& entry);
    bool _ConnectElementsFromJson(const JSON::Value& structure);
    // Puts a generator in place of input 0 and a tester behind what feeds output 0.
    void _InsertTestElements();

    // ---- the factory (element-factory.cpp)
    // The element of the record's type over T (float: bitness 32, double: 64), registered; null
    // when it was not made (a known name, an empty name, no memory, a type this build cannot
    // make). A type outside 1...19 throws "wrong element type"; an element constructor's
    // exception passes through.
    template <class T>
    AElementBase* _CreateElementByType(const ElementFactoryArgs& args);
    // Constructs E with (this, name, args...) and registers it; null, with nothing kept, for an
    // empty or known name or no memory.
    template <class E, class... A>
    E* _CreateElement(std::string_view name, A&&... args);
    template <class T>
    void _ImplInsertGeneratorTester(AInputElement* input);

    // The factory's last step for an element it registered: its id, and its name in the index.
    void _SetRegisteredElementId(AElementBase* element, uint32_t id);
    bool _HasElementName(const std::string& name) const { return _elementIndex.count(name) != 0; }

    [[noreturn]] void _ThrowExceptionLogicErr(const char* method, const char* message) const;
    [[noreturn]] void _ThrowExceptionInvalid(const char* method, const char* message, uint32_t index) const;
    [[noreturn]] void _ThrowExceptionInvalid(const char* method, const char* message, std::string_view text) const;

private:
    friend struct ElementFactoryAccess;

    template <class T>
    bool _LookupSourceElemFromJsonAndConnect(const JSON::Value& connection, IElementDestination<T>* input,
                                             IElementDestinations<T>* inputs, uint32_t inputNumber);
    bool _ElementFromJson(const ElementDescriptor& d, const JSON::Value& entry, bool strict, bool byName,
                          std::vector<std::string>* warnings);

    struct ParamEntry {
        uint32_t element;
        uint32_t local;
        ParameterType type;
    };
    struct GroupEntry {
        uint32_t element;
        uint32_t local;
        uint32_t size;
        ParameterType type;
    };

    void _SetupBuffers32();
    void _SetupBuffers64();
    void _SetupParameters();
    void _SetupParamGroups();
    bool _SetupParamIndex();
    // The element of a table entry, or null when the entry no longer fits its descriptor.
    AElementBase* _ParamEntryElement(const ParamEntry& entry) const;
    AElementBase* _GroupEntryElement(const GroupEntry& entry) const;
    // The entry for reading (writing) parameter n, or the exception of the method.
    const ParamEntry& _ParamEntryOrThrow(uint32_t n, const char* method) const;
    template <class T>
    bool _SetClamped(AElementBase* element, uint32_t local, T value, T min, T max);
    template <class V>
    bool _SetParameterNumber(uint32_t n, V value);
    ParameterInfo _MakeParameterInfo(const AElementBase& element, const ParamEntry& entry, uint32_t n) const;
    template <class T>
    bool _DoConnectOutputToElem(IElementDestination<T>* output, AElementBase* element, uint32_t sourceIndex);
    std::string _QualifiedName(const AElementBase* element, const std::string& name) const;

    std::string _name;
    uint32_t _sampleRate;
    uint32_t _cycleFrames;
    std::string _workFolder;
    std::vector<std::string> _guiGroupNames;
    std::map<std::string, uint32_t, std::less<>> _guiGroupIndex;
    std::vector<ElementDescriptor> _elements;
    std::map<std::string, uint32_t, std::less<>> _elementIndex;
    std::vector<AInputElement*> _inputs;
    std::vector<AOutputElement*> _outputs;
    std::vector<AMeasureElement*> _measures;
    std::vector<ParamEntry> _paramTable;
    std::vector<GroupEntry> _groupTable;
    std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>> _paramNameMap;
    std::map<std::string, uint32_t, std::less<>> _groupNameMap;
    std::vector<float> _memory32;
    std::vector<double> _memory64;
    uint32_t _tappedOutput = 0;
    IElementSource<double>* _savedSource64 = nullptr;
    IElementSource<float>* _savedSource32 = nullptr;
};

// ---- templates

template <class T>
T AArranger::GetParameterValue(uint32_t n) const {
    T value{};
    if (!GetParameterValue(n, value))
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetParameterValue( )", "problem getting element parameter",
                               n);
    return value;
}

template <class T>
T AArranger::GetParameterValue(std::string_view name) const {
    uint32_t n = 0;
    if (!FindParameter(name, n))
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetParameterValue( )", "parameter name invalid", name);
    return GetParameterValue<T>(n);
}

template <class T>
bool AArranger::SetParameterValue(std::string_view name, const T& value) {
    uint32_t n = 0;
    if (!FindParameter(name, n))
        _ThrowExceptionInvalid("audioprocessor::AArranger::SetParameterValue( )", "parameter name invalid", name);
    return SetParameterValue(n, value);
}

template <class T>
const T* AArranger::GetParamGroupValues(uint32_t g) const {
    const T* values = nullptr;
    if (!GetParamGroupValues(g, values))
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetParamGroupValues( )",
                               "problem getting element parameter group values", g);
    return values;
}

template <class T>
const T* AArranger::GetParamGroupValues(std::string_view name) const {
    uint32_t g = 0;
    if (!FindParamGroup(name, g))
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetParamGroupValues( )", "parameter group name invalid",
                               name);
    return GetParamGroupValues<T>(g);
}

template <class T>
bool AArranger::SetParamGroupValues(std::string_view name, const T* values) {
    uint32_t g = 0;
    if (!FindParamGroup(name, g))
        _ThrowExceptionInvalid("audioprocessor::AArranger::SetParamGroupValues( )", "parameter group name invalid",
                               name);
    return SetParamGroupValues(g, values);
}

}  // namespace audioprocessor
