// Key storage writes, removals and enumeration by type at growing table sizes: each should stay
// flat (logarithmic) as the table grows, since removal fills the gap with the last entry and
// enumeration by type visits only that type's entries.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/IKeyStorage.h"
#include "storage/StorageValue.h"

namespace {

// A minimal payload whose JSON methods do no work, so the timings reflect the storage rather than
// the record.
struct BenchRecord {
    int number = 0;
    void GetToJson(JSON::Value&) const {}
    bool SetFromJson(const JSON::Value&) { return true; }
};

const wchar_t* const BenchManyTypeId = L"BenchMany";
const wchar_t* const BenchFewTypeId = L"BenchFew";
using ManyValue = Storage::Value<BenchRecord, &BenchManyTypeId, true>;
using FewValue = Storage::Value<BenchRecord, &BenchFewTypeId, true>;

std::vector<std::wstring> BenchKeys(size_t n) {
    std::vector<std::wstring> keys;
    // Scatters the insertion order: with n = 1000 the numbers run 0, 919, 838 and so on. The keys
    // stay distinct only while n is not a multiple of the prime 7919.
    for (size_t i = 0; i < n; ++i)
        keys.push_back(L"Schedule/Block/" + std::to_wstring(i * 7919 % n));
    return keys;
}

std::shared_ptr<Storage::IKeyStorage> FilledStorage(const std::vector<std::wstring>& keys) {
    auto storage = Storage::CreateKeyStorage();
    for (size_t i = 0; i < keys.size(); ++i) {
        // Index 0 and each thousandth after it get the rare type: 1 entry among 1000 keys, 100
        // among 100000.
        if (i % 1000 == 0)
            storage->SetAnyTypeValue(keys[i], std::make_shared<FewValue>(), nullptr);
        else
            storage->SetAnyTypeValue(keys[i], std::make_shared<ManyValue>(), nullptr);
    }
    return storage;
}

void BM_KeyStorageReplace(benchmark::State& state) {
    const auto keys = BenchKeys(static_cast<size_t>(state.range(0)));
    auto storage = FilledStorage(keys);
    auto value = std::make_shared<ManyValue>();
    size_t i = 0;
    for (auto _ : state) {
        // The table keeps its size, because each key written is already present.
        storage->SetAnyTypeValue(keys[i], value, nullptr);
        i = (i + 1) % keys.size();
    }
}
BENCHMARK(BM_KeyStorageReplace)->Arg(1000)->Arg(100000);

void BM_KeyStorageDeleteAndReinsert(benchmark::State& state) {
    const auto keys = BenchKeys(static_cast<size_t>(state.range(0)));
    auto storage = FilledStorage(keys);
    auto value = std::make_shared<ManyValue>();
    size_t i = 1;
    for (auto _ : state) {
        // The null value removes the entry; the next call puts the key back, so each iteration
        // starts with the same number of entries.
        storage->SetAnyTypeValue(keys[i], nullptr, nullptr);
        storage->SetAnyTypeValue(keys[i], value, nullptr);
        // Cycles through 1 to size - 1, never touching index 0: with 1000 keys, 999 % 999 + 1
        // returns to 1. It needs at least two keys, or the remainder would divide by zero.
        i = i % (keys.size() - 1) + 1;
    }
}
BENCHMARK(BM_KeyStorageDeleteAndReinsert)->Arg(1000)->Arg(100000);

// One iteration is a whole enumeration, so its time also covers the matching entries visited, 1 or
// 100 depending on the table size.
void BM_KeyStorageEnumerateFewOfMany(benchmark::State& state) {
    const auto keys = BenchKeys(static_cast<size_t>(state.range(0)));
    auto storage = FilledStorage(keys);
    for (auto _ : state) {
        size_t seen = 0;
        storage->ForEachWithType(BenchFewTypeId, [&seen](const std::wstring&, std::shared_ptr<const Storage::ValueBase>) {
            ++seen;
            return true;
        });
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_KeyStorageEnumerateFewOfMany)->Arg(1000)->Arg(100000);

}  // namespace
