#include "stats/StatisticCollector.h"

#include <vector>

#include "time/UnpackedValue.h"

namespace {

// Removes members and elements that were made but never given a value, which the writer
// refuses; walks with its own stack so that a deep document cannot exhaust the thread's.
void DropUndefined(JSON::Value& root) {
    std::vector<JSON::Value*> pending{&root};
    while (!pending.empty()) {
        JSON::Value* value = pending.back();
        pending.pop_back();
        if (value->Type() == JSON::ObjectType_Object) {
            std::vector<std::wstring> undefinedKeys;
            value->EnumSubObjects([&](const std::wstring& key, const JSON::Value& member) {
                if (member.Type() == JSON::ObjectType_Undefined)
                    undefinedKeys.push_back(key);
            });
            for (const std::wstring& key : undefinedKeys)
                value->Delete(key);
            value->EnumSubObjects([&](const std::wstring& key, const JSON::Value&) {
                pending.push_back(&(*value)[std::wstring_view(key)]);
            });
        } else if (value->Type() == JSON::ObjectType_Array) {
            for (size_t i = value->ArraySize(); i-- > 0;) {
                JSON::Value& element = (*value)[static_cast<unsigned long>(i)];
                if (element.Type() == JSON::ObjectType_Undefined)
                    value->Delete(i);
                else
                    pending.push_back(&element);
            }
        }
    }
}

std::wstring RenderDocument(const JSON::Value& document) {
    if (document.Type() == JSON::ObjectType_Undefined)
        return L"{}";
    try {
        return document.GetString();
    } catch (const JSON::Exception&) {
        // Some member was made (by an owner's write access) but never assigned.
    }
    JSON::Value copy(document);
    DropUndefined(copy);
    try {
        return copy.Type() == JSON::ObjectType_Undefined ? std::wstring(L"{}") : copy.GetString();
    } catch (const JSON::Exception&) {
        return L"{}";
    }
}

}  // namespace

std::shared_ptr<StatisticCollector> CreateStatisticCollector() {
    return std::make_shared<StatisticCollector>();
}

bool StatisticCollector::AddNode(const std::wstring& path, const std::optional<std::wstring>& caption) {
    if (path.empty())
        return false;
    try {
        // Every node on the way is made an object as it is walked through; a part that holds
        // another kind throws before anything is created.
        JSON::Value& node = At(path, L'/');
        node.SetTypeObject();
        if (caption)
            node[L"name"] = *caption;
    } catch (const JSON::Exception&) {
        return false;
    }
    _stale = true;
    return true;
}

bool StatisticCollector::DelNode(const std::wstring& path) {
    try {
        return DeleteMultiKey(path, L'/');
    } catch (const JSON::Exception&) {
        return false;  // a part of the path is not an object
    }
}

std::wstring StatisticCollector::Get() {
    if (_stale) {
        DateTime::UnpackedValue now;
        now.SetCurrentLocalTime();
        wchar_t stamp[32];
        now.FormatDateTime(stamp, L'/', L':', L' ');
        _text = RenderDocument(*this);
        _text += stamp;
        _stale = false;
    }
    return _text;
}

JSON::Value StatisticCollector::GetValue() const {
    return JSON::Value(static_cast<const JSON::Value&>(*this));
}
