#pragma once

// The catalogue of published figures: one JSON document in which every statistic has a node at
// a path of keys separated by "/". A node is an object whose member "name" is its caption and
// whose member "val" is the figure, once the owner has written one; its other members are child
// nodes. Owners use every JSON::Value operation on the collector directly:
//
//     auto stats = CreateStatisticCollector();
//     stats->AddNode(L"Core/CPU/min", L"Минимальная (%)");
//     stats->At(L"Core/CPU/min", L'/')[L"val"] = 3.5;
//
// Get hands out the document's text followed by the local date and time at which it was
// rendered. Only AddNode marks that text stale: values written straight into the document and
// nodes removed with DelNode reach it after the next AddNode; GetValue is always current.
//
// Not synchronised: the owner uses it from one thread.

#include <memory>
#include <optional>
#include <string>

#include "json/json_value.h"

class StatisticCollector : public JSON::Value {
public:
    StatisticCollector() = default;

    // Creates the node and every missing node on the way (each an object) and sets its caption
    // when one is given; an existing caption stays when none is. False, changing nothing, for
    // an empty path or when a part of the path is not an object.
    bool AddNode(const std::wstring& path, const std::optional<std::wstring>& caption = std::nullopt);
    // Removes the node at the path; false when a part of the path is missing.
    bool DelNode(const std::wstring& path);
    // The compact JSON text, "{}" for an empty collector, immediately followed by the local
    // date and time of rendering ("2024/05/17 10:00:01.250"). Never throws.
    std::wstring Get();
    // A deep copy of the document.
    JSON::Value GetValue() const;
    // Marks the text stale after values were written straight into the document.
    void MarkChanged() { _stale = true; }

private:
    std::wstring _text;
    bool _stale = true;
};

std::shared_ptr<StatisticCollector> CreateStatisticCollector();
