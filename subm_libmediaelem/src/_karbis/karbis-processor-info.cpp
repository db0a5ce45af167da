/*
 * Turns the description of a processor (elements, their parameters, value ranges and layout hints)
 * into JSON and back, and builds a second, display-ready JSON for a user interface. ToJson and
 * FromJson nest: the processor calls its elements, an element calls its parameters, and one
 * parameter that does not read makes the whole read false. ToJsonRestApi only writes: it regroups
 * the flat element list into pages, elements and rows, fetches current values through the wrapper,
 * derives scale fields and row widths, then serialises that tree. Both routes rely on FormOf to
 * pick the member of Range that belongs to a parameter's type.
 */
#include "_karbis/karbis-processor-info.h"

#include <cmath>
#include <limits>

#include "_karbis/audio-processor-karbis.h"
#include "audioprocessor/element-type.h"
#include "json/json_value.h"

namespace media {

using audioprocessor::ParameterType;

namespace karbis_processor_info {

// Names the member of Range that holds a parameter's limits; None covers the types FormOf does not
// list.
enum class RangeForm { None, Int32, Int64, Float32, Float64 };

// Enum types share the Int32 form, so their limits sit in Range.i32. A type not listed here falls
// into None: ToJson then writes no limits, FromJson refuses the record and SetScaleFields leaves a
// linear scale with no fraction digits.
RangeForm FormOf(ParameterType type) {
    switch (type) {
    case ParameterType::Enum32:
    case ParameterType::ConstEnum32:
    case ParameterType::Int32:
        return RangeForm::Int32;
    case ParameterType::Int64:
        return RangeForm::Int64;
    case ParameterType::Float32:
    case ParameterType::ConstFloat32:
        return RangeForm::Float32;
    case ParameterType::Float64:
    case ParameterType::ConstFloat64:
        return RangeForm::Float64;
    default:
        return RangeForm::None;
    }
}

// Truncated toward zero; false for a value the integer cannot hold.
template <class I>
bool TruncateTo(double v, I& out) {
    // NaN has to be refused here: it would pass both comparisons below, which are false for it,
    // and reach a cast that is undefined for it.
    if (!std::isfinite(v))
        return false;
    // Truncating before the comparison judges a value by its integer part: for int32_t,
    // 2147483647.9 becomes 2147483647 and is accepted, while 2147483648.0 is refused.
    const double t = std::trunc(v);
    // Both limits are exact as doubles for 32 bits; for 64 bits the upper one is 2^63, excluded.
    if (t < double(std::numeric_limits<I>::min()) || t >= -double(std::numeric_limits<I>::min()))
        return false;
    out = static_cast<I>(t);
    return true;
}

// "key": an array of the records, each written into an object.
template <class R>
void WriteArray(JSON::Value& json, const wchar_t* key, const std::vector<R>& records) {
    JSON::Value& array = json[key];
    // The array type is set for an empty vector too, so that a reader which insists on an array,
    // as KarbisProcessorInfo::FromJson does for "Elements", accepts a list without entries.
    array.Clear();
    array.SetTypeArray();
    array.SetArraySize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        array[i].SetTypeObject();
        records[i].ToJson(array[i]);
    }
}

// A missing member and one of another type both give an empty text, so a number under "Name" does
// not fail the read; callers that need the text must check the result themselves.
std::wstring TextOr(const JSON::Value& json, const wchar_t* key) {
    const JSON::Value* member = json.Find(key);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return std::wstring();
    return static_cast<const std::wstring&>(*member);
}

}  // namespace karbis_processor_info

using karbis_processor_info::FormOf;
using karbis_processor_info::RangeForm;

// withRow is false for KarbisProcessorGuiPar, whose row is already given by its position in
// ElemRows.
void KarbisParameterInfo::ToJson(JSON::Value& json, bool withRow) const {
    json[L"Index"] = static_cast<unsigned int>(Index);
    json[L"Type"] = audioprocessor::ParameterTypeEnumToName(Type);
    json[L"Name"] = Name;
    switch (FormOf(Type)) {
    case RangeForm::Int32:
        json[L"RangeMin"] = static_cast<int>(Range.i32.min);
        json[L"RangeMax"] = static_cast<int>(Range.i32.max);
        break;
    case RangeForm::Int64:
        json[L"RangeMin"] = static_cast<long>(Range.i64.min);
        json[L"RangeMax"] = static_cast<long>(Range.i64.max);
        break;
    case RangeForm::Float32:
        json[L"RangeMin"] = static_cast<double>(Range.f32.min);
        json[L"RangeMax"] = static_cast<double>(Range.f32.max);
        break;
    case RangeForm::Float64:
        json[L"RangeMin"] = Range.f64.min;
        json[L"RangeMax"] = Range.f64.max;
        break;
    case RangeForm::None:
        break;
    }
    if (withRow)
        json[L"GuiRow"] = static_cast<unsigned int>(GuiRow);
    json[L"GuiWidth"] = static_cast<double>(GuiWidth);
    json[L"GuiColor"] = static_cast<unsigned int>(GuiColor);
    if (!Enum.empty()) {
        JSON::Value& names = json[L"Enum"];
        names.Clear();
        names.SetTypeArray();
        names.SetArraySize(Enum.size());
        for (size_t i = 0; i < Enum.size(); ++i)
            names[i] = Enum[i];
    }
}

// Fields are assigned as they are read, so after a false the record may be half new and half old;
// use it only after true. Anything thrown on the way, by a conversion or an allocation, also ends
// as false.
bool KarbisParameterInfo::FromJson(const JSON::Value& json) {
    try {
        const JSON::Value* index = json.Find(L"Index");
        if (index == nullptr)
            return false;
        const long n = static_cast<long>(*index);
        // Checked before the narrowing cast, because -1 would otherwise turn into index 4294967295
        // instead of being refused.
        if (n < 0 || n > long(std::numeric_limits<uint32_t>::max()))
            return false;
        Index = static_cast<uint32_t>(n);

        Type = audioprocessor::ParameterTypeNameToEnum(karbis_processor_info::TextOr(json, L"Type"));
        if (Type == ParameterType::None || static_cast<uint32_t>(Type) > 8)
            return false;
        // Written by ToJson, so read back too: a description read without it loses its names.
        Name = karbis_processor_info::TextOr(json, L"Name");

        const JSON::Value* rmin = json.Find(L"RangeMin");
        const JSON::Value* rmax = json.Find(L"RangeMax");
        if (rmin == nullptr || rmax == nullptr)
            return false;
        // Limits are read as doubles whatever the type and converted afterwards, so an Int32 range
        // written as -1.9 to 7.9 becomes -1 to 7.
        const double lo = static_cast<double>(*rmin);
        const double hi = static_cast<double>(*rmax);
        switch (FormOf(Type)) {
        case RangeForm::Int32: {
            int32_t a = 0, b = 0;
            if (!karbis_processor_info::TruncateTo(lo, a) || !karbis_processor_info::TruncateTo(hi, b))
                return false;
            Range = audioprocessor::ParameterRange::OfInt32(a, b);
            break;
        }
        case RangeForm::Int64: {
            int64_t a = 0, b = 0;
            if (!karbis_processor_info::TruncateTo(lo, a) || !karbis_processor_info::TruncateTo(hi, b))
                return false;
            Range = audioprocessor::ParameterRange::OfInt64(a, b);
            break;
        }
        case RangeForm::Float32:
            Range = audioprocessor::ParameterRange::OfFloat32(static_cast<float>(lo), static_cast<float>(hi));
            break;
        case RangeForm::Float64:
            Range = audioprocessor::ParameterRange::OfFloat64(lo, hi);
            break;
        case RangeForm::None:
            return false;
        }

        // The layout hints are optional. With the fallbacks a parameter lands in row 0 with width
        // 0, and ToJsonRestApi gives equal shares to a row in which all widths are 0.
        GuiRow = json.TryGet<unsigned int>(L"GuiRow", 0u);
        GuiWidth = json.TryGet<float>(L"GuiWidth", 0.0f);
        GuiColor = json.TryGet<unsigned int>(L"GuiColor", 0u);

        if (const JSON::Value* names = json.Find(L"Enum")) {
            if (names->Type() != JSON::ObjectType_Array)
                return false;
            // Collected in a local list first, so that an entry that is not a string leaves Enum
            // as it was. Without an "Enum" member the present names stay too.
            std::vector<std::wstring> read;
            read.reserve(names->ArraySize());
            for (size_t i = 0; i < names->ArraySize(); ++i) {
                const JSON::Value& name = (*names)[static_cast<unsigned long>(i)];
                if (name.Type() != JSON::ObjectType_String)
                    return false;
                read.push_back(static_cast<const std::wstring&>(name));
            }
            Enum = std::move(read);
        }
        return true;
    } catch (...) {
        return false;
    }
}

void KarbisElementInfo::ToJson(JSON::Value& json) const {
    json[L"Type"] = Type;
    json[L"Descr"] = Descr;
    json[L"Name"] = Name;
    json[L"NumSources"] = static_cast<unsigned int>(NumSources);
    json[L"PageIndex"] = static_cast<unsigned int>(PageIndex);
    json[L"PageName"] = PageName;
    JSON::Value& params = json[L"Parameters"];
    params.Clear();
    params.SetTypeArray();
    params.SetArraySize(Parameters.size());
    // Written out instead of using WriteArray, which passes no withRow argument; the row has to be
    // stored here for FromJson to restore the layout.
    for (size_t i = 0; i < Parameters.size(); ++i) {
        params[i].SetTypeObject();
        Parameters[i].ToJson(params[i], true);
    }
}

bool KarbisElementInfo::FromJson(const JSON::Value& json) {
    try {
        Type = karbis_processor_info::TextOr(json, L"Type");
        if (audioprocessor::ElementTypeNameToEnum(Type) == audioprocessor::ElementType::Undefined)
            return false;
        Descr = karbis_processor_info::TextOr(json, L"Descr");
        Name = karbis_processor_info::TextOr(json, L"Name");
        PageName = karbis_processor_info::TextOr(json, L"PageName");
        NumSources = json.TryGet<unsigned int>(L"NumSources", 0u);
        PageIndex = json.TryGet<unsigned int>(L"PageIndex", 0u);
        const JSON::Value* params = json.Find(L"Parameters");
        // An element without parameters is valid, so a missing list is accepted and Parameters is
        // left untouched; a member that is present but not an array is refused.
        if (params == nullptr)
            return true;
        if (params->Type() != JSON::ObjectType_Array)
            return false;
        Parameters.resize(params->ArraySize());
        for (size_t i = 0; i < Parameters.size(); ++i)
            if (!Parameters[i].FromJson((*params)[static_cast<unsigned long>(i)]))
                return false;
        return true;
    } catch (...) {
        return false;
    }
}

void KarbisProcessorInfo::ToJson(JSON::Value& json) const {
    json[L"ProcessorName"] = ProcessorName;
    karbis_processor_info::WriteArray(json, L"Elements", Elements);
}

// Unlike "Parameters" in an element, "Elements" is required here. One element that fails stops the
// read, with the earlier ones already overwritten.
bool KarbisProcessorInfo::FromJson(const JSON::Value& json) {
    try {
        ProcessorName = karbis_processor_info::TextOr(json, L"ProcessorName");
        const JSON::Value* elements = json.Find(L"Elements");
        if (elements == nullptr || elements->Type() != JSON::ObjectType_Array)
            return false;
        Elements.resize(elements->ArraySize());
        for (size_t i = 0; i < Elements.size(); ++i)
            if (!Elements[i].FromJson((*elements)[static_cast<unsigned long>(i)]))
                return false;
        return true;
    } catch (...) {
        return false;
    }
}

// Builds the whole tree in a local record before writing any JSON, because row widths can be
// scaled only once a row is complete. Values are fetched one by one, so they are no snapshot of a
// single moment if parameters change meanwhile.
void KarbisProcessorInfo::ToJsonRestApi(IKarbisWrapper& wrapper, JSON::Value& json) const {
    KarbisProcessorGuiInfo gui;
    gui.ProcessorName = ProcessorName;
    gui.ParameterValuesChanged = wrapper.AreParameterValuesChanged();
    for (size_t i = 0; i < Elements.size(); ++i) {
        const KarbisElementInfo& element = Elements[i];
        // Elements with nothing to show are left out, but i still counts them, so ElemIndex
        // remains the index that the wrapper's element calls expect.
        if (element.Parameters.empty())
            continue;
        const size_t p = element.PageIndex;
        // Pages grows to the highest PageIndex seen, in whatever order elements come. Indices 0
        // and 2 give three pages; the empty one in the middle is dropped by
        // KarbisProcessorGuiInfo::ToJson. The reference to the page is taken after the resize,
        // which may move the pages.
        if (gui.Pages.size() < p + 1)
            gui.Pages.resize(p + 1);
        KarbisProcessorGuiPageInfo& page = gui.Pages[p];
        // Elements of one page each set its name, so the last one in list order decides.
        page.PageName = element.PageName;
        KarbisProcessorGuiElemInfo& record = page.Elements.emplace_back();
        record.ElemIndex = static_cast<uint32_t>(i);
        record.ElemType = element.Type;
        record.ElemDescr = element.Descr;
        record.ElemName = element.Name;
        record.ElemNumSources = element.NumSources;
        // With the element name "EQ", the parameter "EQ:Gain" is shown as "Gain", while "EQ2:Gain"
        // keeps its full name because the character after the prefix is not a colon.
        const std::wstring& prefix = element.Name;
        for (const KarbisParameterInfo& parameter : element.Parameters) {
            const size_t r = parameter.GuiRow;
            // Rows grow like pages, but gaps are kept: a lone parameter in row 2 leaves rows 0 and
            // 1 empty in the output, so positions still match GuiRow.
            if (record.ElemRows.size() < r + 1)
                record.ElemRows.resize(r + 1);
            KarbisProcessorGuiPar par;
            // Copies only the base part, which gives SetScaleFields below the Type and Range it
            // works from.
            static_cast<KarbisParameterInfo&>(par) = parameter;
            par.Value = wrapper.GetParamValue(parameter.Index);
            par.SetScaleFields();
            // "element:parameter" is shown as "parameter" inside its element.
            if (par.Name.size() > prefix.size() && par.Name[prefix.size()] == L':' &&
                par.Name.compare(0, prefix.size(), prefix) == 0)
                par.Name.erase(0, prefix.size() + 1);
            record.ElemRows[r].Parameters.push_back(std::move(par));
        }
    }
    // The widths of a row add up to 1; a row whose widths add up to 0 gets equal shares.
    for (KarbisProcessorGuiPageInfo& page : gui.Pages)
        for (KarbisProcessorGuiElemInfo& element : page.Elements)
            for (KarbisProcessorGuiParRowInfo& row : element.ElemRows) {
                // Skips the rows left empty by gaps in GuiRow, which have nothing to scale.
                if (row.Parameters.empty())
                    continue;
                // The sum is completed before any width changes, as each division needs the
                // original total: widths 1 and 3 become 0.25 and 0.75, and two widths of 0 become
                // 0.5 each.
                float sum = 0.0f;
                for (const KarbisProcessorGuiPar& par : row.Parameters)
                    sum += par.GuiWidth;
                for (KarbisProcessorGuiPar& par : row.Parameters)
                    par.GuiWidth = sum != 0.0f ? par.GuiWidth / sum : 1.0f / static_cast<float>(row.Parameters.size());
            }
    gui.ToJson(json);
}

// Derives how a value is displayed from its range alone. The fields are reset first, so types
// other than the floating-point ones end with no fraction digits and a linear scale.
void KarbisProcessorGuiPar::SetScaleFields() {
    NumFractionDigits = 0;
    Logarithmic = false;
    double lo = 0.0, hi = 0.0;
    switch (FormOf(Type)) {
    case RangeForm::Float32:
        lo = Range.f32.min;
        hi = Range.f32.max;
        break;
    case RangeForm::Float64:
        lo = Range.f64.min;
        hi = Range.f64.max;
        break;
    default:
        return;
    }
    // The larger magnitude of the two limits sets the digits, fewer as it grows: -60 to 12 gives
    // 60 and so 2 digits, while 20 to 20000 matches no step and keeps 0.
    const double m = std::fmax(std::fabs(lo), std::fabs(hi));
    if (m <= 0.1)
        NumFractionDigits = 5;
    else if (m <= 1.0)
        NumFractionDigits = 4;
    else if (m <= 10.0)
        NumFractionDigits = 3;
    else if (m <= 100.0)
        NumFractionDigits = 2;
    else if (m <= 1000.0)
        NumFractionDigits = 1;
    // The product is positive only if both limits are non-zero and of one sign, which also guards
    // the division. 20 to 20000 has the ratio 1000 and is logarithmic; 0 to 100 is linear, and so
    // is -100 to -1, whose ratio is 0.01.
    Logarithmic = lo * hi > 0.0 && hi / lo > 10.0;
}

void KarbisProcessorGuiPar::ToJson(JSON::Value& json) const {
    KarbisParameterInfo::ToJson(json, false);
    json[L"Value"] = Value;
    json[L"NumFractionDigits"] = static_cast<unsigned int>(NumFractionDigits);
    json[L"ScaleType"] = Logarithmic ? L"Logarythmic" : L"Linear";
}

void KarbisProcessorGuiParRowInfo::ToJson(JSON::Value& json) const {
    karbis_processor_info::WriteArray(json, L"Parameters", Parameters);
}

// ElemRows is written with its empty rows, since the row number appears nowhere else in this
// output.
void KarbisProcessorGuiElemInfo::ToJson(JSON::Value& json) const {
    json[L"ElemIndex"] = static_cast<unsigned int>(ElemIndex);
    json[L"ElemType"] = ElemType;
    json[L"ElemDescr"] = ElemDescr;
    json[L"ElemName"] = ElemName;
    json[L"ElemNumSources"] = static_cast<unsigned int>(ElemNumSources);
    karbis_processor_info::WriteArray(json, L"ElemRows", ElemRows);
}

void KarbisProcessorGuiPageInfo::ToJson(JSON::Value& json) const {
    json[L"PageName"] = PageName;
    karbis_processor_info::WriteArray(json, L"Elements", Elements);
}

void KarbisProcessorGuiInfo::ToJson(JSON::Value& json) const {
    json[L"ProcessorName"] = ProcessorName;
    json[L"ParameterValuesChanged"] = ParameterValuesChanged;
    // Filters out the pages that exist only because of gaps in PageIndex. The order is kept, but a
    // page's position in the output can be lower than its PageIndex.
    std::vector<KarbisProcessorGuiPageInfo> shown;
    for (const KarbisProcessorGuiPageInfo& page : Pages)
        if (!page.Elements.empty())
            shown.push_back(page);
    karbis_processor_info::WriteArray(json, L"Pages", shown);
}

void KarbisParamIndexValuePair::ToJson(JSON::Value& json) const {
    json[L"Index"] = static_cast<unsigned int>(Index);
    json[L"Value"] = static_cast<double>(Value);
}

// An empty collection still writes "ParameterValues" as an array, next to the changed flag.
void KarbisParamsCollection::ToJson(JSON::Value& json) const {
    karbis_processor_info::WriteArray(json, L"ParameterValues", ParameterValues);
    json[L"ParameterValuesChanged"] = ParameterValuesChanged;
}

}  // namespace media
