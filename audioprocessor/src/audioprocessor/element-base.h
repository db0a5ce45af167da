#pragma once

// The root of every processing element: its identity inside its arranger, the uniform parameter
// model, the casts through which the arranger finds out what an element can do, the settings
// JSON form and the exception convention of the whole processor. Elements are templates over the
// sample type; this base is not.
//
// Misuse throws: std::logic_error for an operation that the element class must override but does
// not, std::invalid_argument for every other misuse. Loading settings never throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audioprocessor/element-type.h"
#include "audioprocessor/parameter-type.h"

namespace JSON {
class Value;
}

namespace audioprocessor {

class AArranger;
class AInputElement;
class AOutputElement;
class AMeasureElement;
template <class T>
class IElementSource;
template <class T>
class IElementSources;
template <class T>
class IElementDestination;
template <class T>
class IElementDestinations;

// The id of an element that its arranger has not registered.
inline constexpr uint32_t kUnregisteredElementId = 0xFFFFFFFF;

class AElementBase {
public:
    // The element is not known to the arranger yet: the factory registers it right after
    // construction and only then sets its id.
    AElementBase(AArranger& arranger, std::string_view const& name);
    AElementBase(const AElementBase&) = delete;
    AElementBase& operator=(const AElementBase&) = delete;
    virtual ~AElementBase();

    virtual uint32_t GetId() const;
    virtual const std::string& GetName() const;
    virtual std::string GetDescription() const = 0;
    virtual void StartCycle() = 0;

    virtual operator AInputElement*();
    virtual operator AOutputElement*();
    virtual operator AMeasureElement*();
    virtual operator IElementSource<double>*();
    virtual operator IElementSource<float>*();
    virtual operator IElementSources<double>*();
    virtual operator IElementSources<float>*();
    virtual operator IElementDestination<double>*();
    virtual operator IElementDestination<float>*();
    virtual operator IElementDestinations<double>*();
    virtual operator IElementDestinations<float>*();

    virtual ElementType GetElementType() const = 0;
    // Work memory wanted, in samples of double and of float.
    virtual size_t GetRequiredBuffer64Size() const;
    virtual size_t GetRequiredBuffer32Size() const;
    virtual void SetBufferMemory(double* memory);
    virtual void SetBufferMemory(float* memory);
    virtual bool CompleteSetup();
    // The work memory asked for is present and the arranger still holds this element as
    // registered.
    virtual bool CheckElementSetup();

    virtual uint32_t GetNumberOfParameters() const;
    virtual std::string GetParameterName(uint32_t index) const;
    virtual ParameterType GetParameterType(uint32_t index) const;
    virtual ParameterRange GetParameterRange(uint32_t index) const = 0;
    // Layout hints for a control panel, passed through unchanged.
    virtual uint32_t GetParameterGuiRow(uint32_t index) const;
    virtual float GetParameterGuiWidthFactor(uint32_t index) const;
    virtual uint32_t GetParameterGuiClr(uint32_t index) const;
    // True: the element clamps or validates values itself, so the arranger does not clamp.
    virtual bool DoesElementHaveBuiltinParameterCheck() const;
    virtual void SetDefaultParameterValues();
    // False when the element refuses. Enumerations travel through the int32 forms.
    virtual bool GetParameterValue(uint32_t index, int32_t& value) const;
    virtual bool GetParameterValue(uint32_t index, int64_t& value) const;
    virtual bool GetParameterValue(uint32_t index, float& value) const;
    virtual bool GetParameterValue(uint32_t index, double& value) const;
    virtual bool SetParameterValue(uint32_t index, const int32_t& value);
    virtual bool SetParameterValue(uint32_t index, const int64_t& value);
    virtual bool SetParameterValue(uint32_t index, const float& value);
    virtual bool SetParameterValue(uint32_t index, const double& value);
    virtual uint32_t GetEnumParameterNumValues(uint32_t index) const;
    virtual std::string EnumParameterToString(uint32_t index, int32_t value) const;
    virtual int32_t EnumParameterToValue(uint32_t index, std::string_view name) const;

    // A parameter group is a named array of values of one type, read and written as a whole.
    virtual uint32_t GetNumberOfParamGroups() const;
    virtual const char* GetParamGroupName(uint32_t group) const;
    virtual ParameterType GetParamGroupType(uint32_t group) const;
    virtual uint32_t GetParamGroupSize(uint32_t group) const;
    virtual const char* GetGroupParamName(uint32_t group, uint32_t index) const;
    virtual bool GetParamGroupValues(uint32_t group, const float*& values) const;
    virtual bool GetParamGroupValues(uint32_t group, const double*& values) const;
    virtual bool SetParamGroupValues(uint32_t group, const float* values);
    virtual bool SetParamGroupValues(uint32_t group, const double* values);

    // 1 for one input (or output) of either sample type, else the count of the multi-input
    // (multi-output) side, else 0.
    uint32_t GetNumberOfDestinations() const;
    uint32_t GetNumberOfSources() const;

    // A non-empty name puts this element into that control-panel group of its arranger.
    void AssignToGuiGroup(const char* group);

    // The settings form: {"params": [...], "pargroups": [...]}. FromJson is true when every
    // parameter and every group was applied; with byName an entry may name a parameter at
    // another index. Warnings go to `warnings` when it is not null.
    void ToJson(JSON::Value& json) const;
    bool FromJson(const JSON::Value& json, bool byName, std::vector<std::string>* warnings);

    AArranger& GetArranger() const { return _arranger; }

protected:
    bool _CheckParameterIndexAndType(uint32_t index, ParameterType type) const;
    bool _CheckParGroupIndexAndType(uint32_t index, ParameterType type) const;
    bool _FindParameterByName(const std::string& name, uint32_t& index) const;

    bool _FromJson_Parameter(uint32_t index, const JSON::Value& entry, bool byName,
                             std::vector<std::string>* warnings);
    bool _FromJson_ParamGroup(uint32_t index, const JSON::Value& entry);

    [[noreturn]] void _ThrowExceptionLogicErr(const char* method, const char* message) const;
    [[noreturn]] void _ThrowExceptionInvalid(const char* method, const char* message, uint32_t index) const;

    AArranger& _arranger;
    uint32_t _id = kUnregisteredElementId;
    std::string _name;
    double* _buffer64 = nullptr;
    float* _buffer32 = nullptr;

private:
    friend class AArranger;
    // A control-panel group asked for before registration (from the constructor); the arranger
    // takes it over when it registers the element.
    uint32_t _requestedGuiGroup = 0;
};

// Role bases: the arranger hands these elements the caller's buffers and drives the cycle
// through them. Each answers its own cast with itself.
class AInputElement : public AElementBase {
public:
    using AElementBase::AElementBase;
    operator AInputElement*() override { return this; }
    virtual uint32_t _GetBitness() const = 0;  // 32 or 64
    virtual uint32_t _GetNumChans() const = 0;
    // The caller's interleaved samples for this cycle.
    virtual void _SetInputBuffer(const void* buffer) = 0;
};

class AOutputElement : public AElementBase {
public:
    using AElementBase::AElementBase;
    operator AOutputElement*() override { return this; }
    virtual bool IsOutputBufferNeeded() const = 0;
    virtual uint32_t _GetBitness() const = 0;
    virtual uint32_t _GetNumChans() const = 0;
    virtual void _SetOutputBuffer(void* buffer) = 0;
    // Pulls the graph and fills the buffer.
    virtual void _DoCycleAndProvideOutputBuffer() = 0;
};

class AMeasureElement : public AElementBase {
public:
    using AElementBase::AElementBase;
    operator AMeasureElement*() override { return this; }
    virtual bool IsMeasureBufferNeeded() const = 0;
    virtual void _SetMeasureBuffer(void* buffer) = 0;
    virtual void _DoCycleAndPerformMeasurement() = 0;
};

}  // namespace audioprocessor
