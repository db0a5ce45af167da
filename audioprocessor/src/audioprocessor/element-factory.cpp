// The element factory: one row per element type names the element class and how the structure's
// record becomes its constructor arguments. A type gets made by adding its row (and its header)
// here and nothing else.

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "audioprocessor/arranger.h"
#include "audioprocessor/biquad-element.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/crossover-elements.h"
#include "audioprocessor/drproc1-element.h"
#include "audioprocessor/gain-element.h"
#include "audioprocessor/generator-element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/leveller-element.h"
#include "audioprocessor/limitter-element.h"
#include "audioprocessor/linkwitz-riley-element.h"
#include "audioprocessor/meter-elements.h"
#include "audioprocessor/mixer-nx1-element.h"
#include "audioprocessor/noise-gate-element.h"
#include "audioprocessor/simple-gain-element.h"
#include "audioprocessor/stereo-base-element.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace audioprocessor {

// The rows reach the arranger's factory step through this.
struct ElementFactoryAccess {
    // Callers name E explicitly, while the argument types are deduced and forwarded unchanged to
    // E's constructor. The result is null when memory runs out or the arranger refuses the name.
    template <class E, class... A>
    static E* Create(AArranger& arranger, std::string_view name, A&&... args) {
        return arranger._CreateElement<E>(name, std::forward<A>(args)...);
    }
};

namespace {

using Args = AArranger::ElementFactoryArgs;

// ---- argument shapes: how the record becomes the constructor arguments after (arranger, name).
// The float elements get the record's doubles rounded to float.

struct ByNumch {
    // E comes in as a template and T apart from it, so that one shape serves both sample types;
    // E<T> is only formed here.
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        return ElementFactoryAccess::Create<E<T>>(a, r.name, r.numch);
    }
};

// The pull time is a double in the record and is converted to T, so the element's constructor sees
// its own sample type.
struct ByNumchPull {
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        return ElementFactoryAccess::Create<E<T>>(a, r.name, r.numch, T(r.pullmsecs));
    }
};

// The filter count stands between the channel count and the pull time, as the constructor expects
// it.
struct ByNumchFiltersPull {
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        return ElementFactoryAccess::Create<E<T>>(a, r.name, r.numch, r.numfilters, T(r.pullmsecs));
    }
};

// The order must stay that of GainElement's constructor: minimum, maximum, pull time. All three
// are T, so swapping two of them would still compile and give the element wrong limits or a wrong
// ramp.
struct ByGainLimits {
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        return ElementFactoryAccess::Create<E<T>>(a, r.name, r.numch, T(r.gainmin), T(r.gainmax), T(r.pullmsecs));
    }
};

// Elements that always have two channels.
struct ByPull {
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        return ElementFactoryAccess::Create<E<T>>(a, r.name, T(r.pullmsecs));
    }
};

// The number of inputs comes before the channel count.
struct ByInputsNumchPull {
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        return ElementFactoryAccess::Create<E<T>>(a, r.name, r.numinputs, r.numch, T(r.pullmsecs));
    }
};

// Meters made from a structure measure nothing until they are configured.
struct ByIdleMeterConfig {
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        // The braces give every member a defined value before Clear puts the configuration into
        // its idle state.
        dsp::AudioUniMeterConfig config{};
        config.Clear();
        return ElementFactoryAccess::Create<E<T>>(a, r.name, config);
    }
};

// Channel count and pull time in the record are ignored for these elements.
// _ImplInsertGeneratorTester likewise makes its test meter from a name alone.
struct ByNameOnly {
    template <template <class> class E, class T>
    static E<T>* Make(AArranger& a, const Args& r) {
        return ElementFactoryAccess::Create<E<T>>(a, r.name);
    }
};

// Plain function pointers let element classes with differing constructors share one constant
// table: make32 builds the float element, make64 the double one.
struct FactoryRow {
    ElementType type;
    AElementBase* (*make32)(AArranger&, const Args&);
    AElementBase* (*make64)(AArranger&, const Args&);
};

// Shape::Make returns E<T>*, a different type for each element, so the conversion to the base has
// to happen here, where E<T> is still known. That gives all instances the one signature FactoryRow
// can hold. A null from a failed creation stays null.
template <template <class> class E, class Shape, class T>
AElementBase* MakeAsBase(AArranger& a, const Args& r) {
    E<T>* element = Shape::template Make<E, T>(a, r);
    return element != nullptr ? static_cast<AElementBase*>(element) : nullptr;
}

// Taking both addresses instantiates the float and the double maker, so a row whose shape does not
// fit the element's constructor fails to compile for either sample type.
template <template <class> class E, class Shape>
constexpr FactoryRow Row(ElementType type) {
    return FactoryRow{type, &MakeAsBase<E, Shape, float>, &MakeAsBase<E, Shape, double>};
}

// One row per element type this build makes. A type without a row is refused with a warning.
constexpr FactoryRow kFactoryRows[] = {
    Row<InputElement, ByNumch>(ElementType::Input),
    Row<OutputElement, ByNumch>(ElementType::Output),
    Row<UniMeterElement, ByIdleMeterConfig>(ElementType::UniMeter),
    Row<SimpleGainElement, ByNumch>(ElementType::SimpleGain),
    Row<GainElement, ByGainLimits>(ElementType::Gain),
    Row<BiquadElement, ByNumchPull>(ElementType::Biquad),
    Row<BiquadPareqElement, ByNumchFiltersPull>(ElementType::BiquadPareq),
    Row<NoiseGateElement, ByNumchPull>(ElementType::NoiseGate),
    Row<DRProc1Element, ByNumchPull>(ElementType::DRProc1),
    Row<LimitterElement, ByNumchPull>(ElementType::Limitter),
    Row<StereoBaseElement, ByPull>(ElementType::StereoBase),
    Row<LevellerElement, ByNumchPull>(ElementType::Leveller),
    Row<LinkwitzRileyElement, ByNumchPull>(ElementType::LinkwitzRiley),
    Row<Xover4LRElement, ByNumchPull>(ElementType::Xover4LR),
    Row<Xover6LRElement, ByNumchPull>(ElementType::Xover6LR),
    Row<MixerNx1Element, ByInputsNumchPull>(ElementType::MixerNx1),
    Row<GeneratorElement, ByNumchPull>(ElementType::Generator),
    Row<NullUniMeterElement, ByIdleMeterConfig>(ElementType::NullUniMeter),
    Row<TestUniMeterElement, ByNameOnly>(ElementType::TestUniMeter),
};

// A linear search by type, so the rows need not follow the enum's order: StereoBase (12) stands
// before Leveller (11). The pointer refers to the static table and stays valid. With two rows for
// one type the first would win.
const FactoryRow* FindFactoryRow(ElementType type) {
    for (const FactoryRow& row : kFactoryRows)
        if (row.type == type)
            return &row;
    return nullptr;
}

// Without a debug log nothing is written, and the type's name is not converted either. The wide
// name becomes UTF-8 because the message is narrow text; typeName keeps it alive while its c_str()
// is in use.
void LogTypeNotMade(const std::string& arranger, const std::string& element, ElementType type) {
    Environment env;
    if (auto log = env->DebugLog()) {
        const std::string typeName = text::UTF16_UTF8(ElementTypeEnumToName(type));
        log->LogRecord(std::string_view(string_format(
            "WARNING: audio processor %s: element \"%s\" of type %s not created: this build has no such element",
            arranger.c_str(), element.c_str(), typeName.c_str())));
    }
}

}  // namespace

// Construction comes first, then the name check, then registration, so a refused element never
// enters the arranger's table. The caller gets null for failed memory, an empty name or a
// duplicate name.
template <class E, class... A>
E* AArranger::_CreateElement(std::string_view name, A&&... args) {
    // nothrow turns only a failed allocation into null; an exception from E's constructor still
    // reaches the caller.
    E* element = new (std::nothrow) E(*this, name, std::forward<A>(args)...);
    if (element == nullptr)
        return nullptr;
    // The name is checked as the element itself reports it, hence after construction. The
    // reference points into the element and must not be used after the delete below.
    const std::string& own = element->GetName();
    if (own.empty() || _HasElementName(own)) {
        delete element;
        return nullptr;
    }
    // The id exists only once the element is registered, so registration runs first and its result
    // is then written into the element.
    _SetRegisteredElementId(element, _RegisterElement(element));
    return element;
}

// Three outcomes besides success: a number outside the enum throws, a valid type without a row is
// logged and gives null, and a failed creation gives null without a log entry from here.
template <class T>
AElementBase* AArranger::_CreateElementByType(const ElementFactoryArgs& args) {
    // Zero is Undefined and TestUniMeter (19) is the highest number, so 0 and 20 both throw while
    // 1 to 19 pass. An enumerator added after TestUniMeter is rejected until this bound is moved.
    const auto number = static_cast<uint32_t>(args.type);
    if (number == 0 || number > static_cast<uint32_t>(ElementType::TestUniMeter))
        throw std::invalid_argument("wrong element type");
    const FactoryRow* row = FindFactoryRow(args.type);
    if (row == nullptr) {
        LogTypeNotMade(_name, args.name, args.type);
        return nullptr;
    }
    return std::is_same_v<T, float> ? row->make32(*this, args) : row->make64(*this, args);
}

// The template's body is in this source file, so the two instances callers link against must be
// emitted here. Another sample type would need its own line here and its own maker in FactoryRow.
template AElementBase* AArranger::_CreateElementByType<float>(const ElementFactoryArgs&);
template AElementBase* AArranger::_CreateElementByType<double>(const ElementFactoryArgs&);

// Only the first input is considered, and it must be a plain Input element with at least one
// source. Its bitness selects the sample type; with any value other than 32 or 64 the arrangement
// stays as it is.
void AArranger::_InsertTestElements() {
    if (_inputs.empty() || _inputs[0] == nullptr)
        return;
    AInputElement* input = _inputs[0];
    if (input->GetElementType() != ElementType::Input || input->GetNumberOfSources() == 0)
        return;
    if (input->_GetBitness() == 32)
        _ImplInsertGeneratorTester<float>(input);
    else if (input->_GetBitness() == 64)
        _ImplInsertGeneratorTester<double>(input);
}

// Puts a generator in place of the input for the elements it feeds, then attaches a tester beside
// the first output. For example, Input, Gain, Output becomes Generator, Gain, Output, with the
// tester also reading from Gain.
template <class T>
void AArranger::_ImplInsertGeneratorTester(AInputElement* input) {
    IElementSource<T>* source = static_cast<IElementSource<T>*>(*input);
    if (source == nullptr || _elements.empty())
        return;
    const std::string generatorName = "Generator" + std::to_string(kSampleBitness<T>);
    GeneratorElement<T>* generator = nullptr;
    // By index, the size read anew each time: the generator joins the table during the walk.
    for (size_t i = 0; i < _elements.size(); ++i) {
        // The cast is applied to the element, not to its pointer, so it asks the element for its
        // interface; null is taken to mean that it has no single input of this sample type.
        auto* destination = static_cast<IElementDestination<T>*>(*_elements[i].element);
        if (destination == nullptr || destination->GetConnectedSource() != source)
            continue;
        // The generator is made only when the first consumer is found, so an input that feeds
        // nothing adds no element. It copies the source's channel count, so the consumers see the
        // same layout as before.
        if (generator == nullptr)
            generator = _CreateElement<GeneratorElement<T>>(generatorName, source->GetSourceNumChans(), T(2.0));
        // Without a generator (its name is taken) the input is left open rather than fed.
        destination->ConnectSource(generator);
    }
    // No generator means that nothing was rewired or that its creation failed; either way there is
    // no signal to test, and no generator to give the tester its name.
    if (generator == nullptr || _outputs.empty() || _outputs[0] == nullptr)
        return;
    auto* output = static_cast<IElementDestination<T>*>(*_outputs[0]);
    if (output == nullptr || output->GetConnectedSource() == nullptr)
        return;
    // The source is read after the rewiring, so the tester hears what the output now receives. It
    // is connected in parallel and leaves the output's own connection alone.
    IElementSource<T>* fed = output->GetConnectedSource();
    if (auto* tester = _CreateElement<TestUniMeterElement<T>>(generator->GetTesterName()))
        tester->ConnectSource(fed);
}

}  // namespace audioprocessor
