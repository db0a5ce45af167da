// The API controller's audio processor operations: the argument's shape is checked on the
// calling thread, then one short task on the brain thread asks the player controller or the
// running processor's control surface and leaves its answer in the caller's frame.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "CoreBaseBrain.h"
#include "PlayerController.h"
#include "_karbis/audio-processor-karbis.h"
#include "api/ApiController.h"

namespace VexoPlayer {

namespace api_controller_processor {

bool IsObject(const JSON::Value& value) { return value.Type() == JSON::ObjectType_Object; }
bool IsString(const JSON::Value& value) { return value.Type() == JSON::ObjectType_String; }

// Callers check IsString first and copy the view into their own string, which the brain task then
// uses.
std::wstring_view TextOf(const JSON::Value& value) { return static_cast<std::wstring_view>(value); }

// An integer member: false when it is missing (found false) or not an integer (found true).
bool IntegerMember(const JSON::Value& request, std::wstring_view key, int64_t& out, bool& found) {
    // The two failures are kept apart through found, which is set before the type is checked. A
    // member of another type, such as a string "5", gives found true and result false. On failure
    // out is left as it was.
    const JSON::Value* member = request.Find(key);
    found = member != nullptr;
    if (member == nullptr || member->Type() != JSON::ObjectType_Integer)
        return false;
    try {
        // The conversion may throw; the exception is turned into the same refusal as a wrong type.
        out = static_cast<long>(*member);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

JSON::Value CollectionJson(const media::KarbisParamsCollection& collection) {
    JSON::Value json;
    collection.ToJson(json);
    return json;
}

}  // namespace api_controller_processor

namespace ap = api_controller_processor;

// The lookup is repeated in each task, and the result may be null, so no controller pointer is
// kept between calls.
PlayerController* ApiController::_Player() const {
    return _brain.FindController<PlayerController>(ToUnsigned(ControllerId::Player));
}

// Runs the task only if there is a player with a processor, and tells the caller nothing when
// there is none. Callers therefore preset their result to failure, and that value stands when the
// task is skipped.
void ApiController::_OnProcessor(const std::function<void(media::IKarbisWrapper&)>& task) const {
    // Capturing the task by reference relies on the call being synchronous: the caller's locals
    // must outlive the task that writes to them. An asynchronous variant would need copies.
    _brain.DoVoidFuncSync([this, &task] {
        PlayerController* player = _Player();
        const auto processor = player != nullptr ? player->GetKarbisProcessor() : nullptr;
        if (processor)
            task(*processor);
    });
}

// Needs just the player controller, not a running processor, so preset operations that go through
// it do not depend on one. A missing player leaves the caller's preset values untouched.
void ApiController::_OnPlayer(const std::function<void(PlayerController&)>& task) const {
    _brain.DoVoidFuncSync([this, &task] {
        if (PlayerController* player = _Player())
            task(*player);
    });
}

JSON::Value ApiController::IsAudioProcessorPresent() const {
    bool present = false;
    _OnPlayer([&](PlayerController& player) { present = player.IsAudioProcessorPresent(); });
    JSON::Value json;
    json = present;
    return json;
}

// Without a player the answer is an empty string, not a null value.
JSON::Value ApiController::GetCurrentAudioProcessorPreset() const {
    std::wstring name;
    _OnPlayer([&](PlayerController& player) { name = player.GetCurrentAudioProcessorPreset(); });
    JSON::Value json;
    json = name;
    return json;
}

// Current name and stored names are read in the same task, so the Active mark is set against the
// list it belongs to. Without a player the result is an empty array.
JSON::Value ApiController::GetAudioProcessorPresetsList() const {
    JSON::Value list;
    list.SetTypeArray();
    _OnPlayer([&](PlayerController& player) {
        const std::wstring current = player.GetCurrentAudioProcessorPreset();
        const std::vector<std::wstring> names = player.GetAudioProcPresetsList();
        bool marked = false;
        // The array is sized before it is filled, so each index below names an existing element.
        list.SetArraySize(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            const bool active = names[i] == current;
            marked = marked || active;
            list[static_cast<unsigned long>(i)][L"Name"] = names[i];
            list[static_cast<unsigned long>(i)][L"Active"] = active;
        }
        // The current preset is always listed and marked, also when it is not stored.
        if (!marked) {
            // One more slot is added after the stored names. With "A" and "B" stored and "C"
            // current, the size goes from 2 to 3 and element 2 becomes "C" with Active true.
            list.SetArraySize(names.size() + 1);
            list[static_cast<unsigned long>(names.size())][L"Name"] = current;
            list[static_cast<unsigned long>(names.size())][L"Active"] = true;
        }
    });
    return list;
}

// A name that is not a JSON string is refused before any task is queued. The flag is handed on
// unchanged.
bool ApiController::SwitchAudioProcessorPreset(const JSON::Value& name, bool flag) {
    if (!ap::IsString(name))
        return false;
    const std::wstring text(ap::TextOf(name));
    bool ok = false;
    _OnPlayer([&](PlayerController& player) { ok = player.SwitchAudioProcPreset(text, flag); });
    return ok;
}

bool ApiController::LoadAudioProcessorFromJson(const JSON::Value& processor) {
    if (!ap::IsObject(processor))
        return false;
    bool ok = false;
    // The error stays inside the task: its text goes to the log and the caller learns only success
    // or failure.
    _OnPlayer([&](PlayerController& player) {
        ErrInfo err = player.CreateAndLoadPresetFromJson(processor);
        ok = err.IsOk();
        if (!ok)
            _Log(L"LoadAudioProcessorFromJson: " + err.GetErrorText());
        err.Silent();
    });
    return ok;
}

bool ApiController::SaveAudioProcessorToFile(const JSON::Value& name) {
    if (!ap::IsString(name))
        return false;
    const std::wstring text(ap::TextOf(name));
    bool ok = false;
    // As with loading from JSON, the reason for a failure is found in the log alone.
    _OnPlayer([&](PlayerController& player) {
        ErrInfo err = player.SaveAudioProcPreset(text);
        ok = err.IsOk();
        if (!ok)
            _Log(L"SaveAudioProcessorToFile: " + err.GetErrorText());
        err.Silent();
    });
    return ok;
}

ApiJsonResult ApiController::GetCurrentAudioProcessorInfo() const {
    ApiJsonResult result;
    _OnProcessor([&](media::IKarbisWrapper& processor) {
        processor.GetKarbisPresetInfo().ToJsonRestApi(processor, result.Document);
        // Ok is set after the document has been filled, so it stays false when no processor runs.
        result.Ok = true;
    });
    return result;
}

// Both indexes are required. ElementIndex may be -1, the one negative value passed on, while
// SourceIndex starts at 0.
bool ApiController::AudioProcessorConnectOutputTo(const JSON::Value& request) {
    if (!ap::IsObject(request))
        return false;
    // The preset -2 lies just below the accepted range. A request with only SourceIndex 3 leaves
    // it in place and is refused, whereas ElementIndex -1 with SourceIndex 3 reaches
    // ConnectOutputTo(-1, 3).
    int64_t element = -2;
    int64_t source = 0;
    bool found = false;
    if (!ap::IntegerMember(request, L"ElementIndex", element, found)) {
        if (found)
            return false;
        element = -2;  // a missing element index is refused below
    }
    if (!ap::IntegerMember(request, L"SourceIndex", source, found))
        return false;
    // The ranges are checked on the 64-bit values, before the casts. Otherwise a source of
    // 4294967296 would wrap to 0 and connect the wrong one.
    if (source < 0 || source > UINT32_MAX || element < -1 || element > INT32_MAX)
        return false;
    bool ok = false;
    _OnProcessor([&](media::IKarbisWrapper& processor) {
        ok = processor.ConnectOutputTo(static_cast<int>(element), static_cast<uint32_t>(source));
    });
    return ok;
}

ApiJsonResult ApiController::SaveAudioProcessorToJson() {
    ApiJsonResult result;
    _OnProcessor([&](media::IKarbisWrapper& processor) { result.Ok = processor.SaveProcessor(result.Document); });
    // The processor writes straight into the result's document, so whatever a failed save left
    // there is removed.
    if (!result.Ok)
        result.Document.Clear();
    return result;
}

bool ApiController::DeleteAudioProcessorPreset(const JSON::Value& name) {
    if (!ap::IsString(name))
        return false;
    const std::wstring text(ap::TextOf(name));
    bool ok = false;
    // Deletion is asked of the processor, not of the player controller, so it returns false when
    // no processor is running.
    _OnProcessor([&](media::IKarbisWrapper& processor) { ok = processor.DeleteProcessorPreset(text); });
    return ok;
}

bool ApiController::AudioProcessorDefaultElement(unsigned index) {
    bool ok = false;
    _OnProcessor([&](media::IKarbisWrapper& processor) { ok = processor.DefaultElement(index); });
    return ok;
}

bool ApiController::LoadAudioProcessorElementFromJson(unsigned index, const JSON::Value& element) {
    if (!ap::IsObject(element))
        return false;
    bool ok = false;
    _OnProcessor([&](media::IKarbisWrapper& processor) {
        // Exceptions are caught inside the task, so they do not leave it on the brain thread. The
        // caller sees the same false as for an ordinary refusal.
        try {
            ok = processor.LoadElement(index, element);
        } catch (const std::exception& e) {
            _Log(L"LoadAudioProcessorElementFromJson: exception " + std::wstring(e.what(), e.what() + std::char_traits<char>::length(e.what())));
            ok = false;
        }
    });
    return ok;
}

ApiJsonResult ApiController::SaveAudioProcessorElementToJson(unsigned index) {
    ApiJsonResult result;
    _OnProcessor([&](media::IKarbisWrapper& processor) { result.Ok = processor.SaveElement(index, result.Document); });
    // Clears a partly written element, as for the whole processor.
    if (!result.Ok)
        result.Document.Clear();
    return result;
}

ApiJsonResult ApiController::GetAudioProcessorElementPresetsList(unsigned index) {
    ApiJsonResult result;
    _OnProcessor([&](media::IKarbisWrapper& processor) {
        const auto [ok, names] = processor.GetSavedFilesListForElement(index);
        // A refusal leaves Ok false and the document unset, while an element with no saved files
        // gives Ok true and an empty array.
        if (!ok)
            return;
        result.Document.SetTypeArray();
        result.Document.SetArraySize(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            result.Document[static_cast<unsigned long>(i)] = names[i];
        result.Ok = true;
    });
    return result;
}

bool ApiController::DeleteAudioProcessorElementPreset(unsigned index, const JSON::Value& name) {
    if (!ap::IsString(name))
        return false;
    const std::wstring text(ap::TextOf(name));
    bool ok = false;
    _OnProcessor([&](media::IKarbisWrapper& processor) { ok = processor.DeleteElementPreset(index, text); });
    return ok;
}

bool ApiController::LoadAudioProcessorElementFromFile(unsigned index, const JSON::Value& name) {
    if (!ap::IsString(name))
        return false;
    const std::wstring text(ap::TextOf(name));
    bool ok = false;
    // The explicit view selects the overload that takes a name; the same method is also called
    // with a JSON element above.
    _OnProcessor([&](media::IKarbisWrapper& processor) { ok = processor.LoadElement(index, std::wstring_view(text)); });
    return ok;
}

bool ApiController::SaveAudioProcessorElementToFile(unsigned index, const JSON::Value& name) {
    if (!ap::IsString(name))
        return false;
    const std::wstring text(ap::TextOf(name));
    bool ok = false;
    // Here too the view picks the saving by name over the variant that fills a JSON document.
    _OnProcessor([&](media::IKarbisWrapper& processor) { ok = processor.SaveElement(index, std::wstring_view(text)); });
    return ok;
}

ApiJsonResult ApiController::GetAudioProcessorElemParameterValues(unsigned index) const {
    ApiJsonResult result;
    _OnProcessor([&](media::IKarbisWrapper& processor) {
        const auto [collection, ok] = processor.GetElementParameters(index);
        if (ok)
            result.Document = ap::CollectionJson(collection);
        result.Ok = ok;
    });
    return result;
}

// Ok is true in every case. Without a processor the document is made from an empty, default-built
// collection, so Ok does not tell whether one is running.
ApiJsonResult ApiController::GetAllAudioProcessorParameterValues() const {
    media::KarbisParamsCollection collection;
    _OnProcessor([&](media::IKarbisWrapper& processor) { collection = processor.GetAllParameters(); });
    return ApiJsonResult{ap::CollectionJson(collection), true};
}

// Sets one parameter and returns the parameters that changed with it. Index is required and must
// fit 32 unsigned bits; Value may be an integer or a double, so 3 is passed on as 3.0.
ApiJsonResult ApiController::SetAudioProcessorParameterGetElemParams(const JSON::Value& request) {
    ApiJsonResult result;
    if (!ap::IsObject(request))
        return result;
    int64_t index = 0;
    bool found = false;
    if (!ap::IntegerMember(request, L"Index", index, found) || index < 0 || index > UINT32_MAX)
        return result;
    // Zero is what the processor receives when Value is missing, is not a number or cannot be
    // converted.
    double value = 0.0;
    if (const JSON::Value* member = request.Find(L"Value");
        member != nullptr && (member->Type() == JSON::ObjectType_Integer || member->Type() == JSON::ObjectType_Double)) {
        try {
            value = static_cast<double>(*member);
        } catch (const std::exception&) {
            value = 0.0;
        }
    }
    _OnProcessor([&](media::IKarbisWrapper& processor) {
        try {
            const auto [collection, ok] = processor.SetParamValueAndGetChangedParams(static_cast<uint32_t>(index), value);
            if (ok)
                result.Document = ap::CollectionJson(collection);
            result.Ok = ok;
        } catch (const std::invalid_argument&) {
            result.Ok = false;  // the index names no parameter
        }
    });
    return result;
}

void ApiController::GetAudioProcState(JSON::Value& out) const {
    bool present = false;
    std::wstring name;
    // Both values are read in one task, so they describe the same moment. Without a player, out
    // receives false and an empty name.
    _OnPlayer([&](PlayerController& player) {
        present = player.IsAudioProcessorPresent();
        name = player.GetCurrentAudioProcessorPreset();
    });
    out[L"AudioProcessorPresent"] = present;
    out[L"PresetName"] = name;
}

}  // namespace VexoPlayer
