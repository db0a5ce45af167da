/*
 * Checks the contents of the key storage and its notifications, first against a simple model and
 * then case by case. The random test applies each step to both the model and the storage, then
 * compares the notifications, the size, the walk order and the lookups. Values are compared by
 * pointer, so the storage has to hand back the very objects it was given. The other tests fix
 * single rules with small numbers: removal order, batches, operation contexts, the two ways of
 * deleting all, and walks whose callback writes to the storage.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "storage_test_records.h"

using storage_test::MakeTestValue;
using storage_test::OtherValue;
using storage_test::RecordValue;
using storage_test::ThirdValue;

namespace key_storage_test {

using ValuePtr = std::shared_ptr<const Storage::ValueBase>;
using Entry = std::pair<std::wstring, ValuePtr>;

// What the storage is meant to be: a dense vector where a removal moves the last entry into
// the gap.
class KeyStorageModel {
public:
    // Returns the value held before, or null if there was none. A null value deletes the key, and
    // deleting an absent key changes nothing. The callers build the expected notification from the
    // returned value.
    ValuePtr Set(const std::wstring& key, ValuePtr value) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].first != key)
                continue;
            ValuePtr old = items[i].second;
            if (value) {
                items[i].second = std::move(value);
            } else {
                // With first, second, third, removing first gives third, second. If the entry is
                // itself the last one, it is assigned to itself and then popped.
                items[i] = items.back();
                items.pop_back();
            }
            return old;
        }
        if (value)
            items.emplace_back(key, std::move(value));
        return {};
    }
    ValuePtr Find(const std::wstring& key) const {
        for (const Entry& e : items)
            if (e.first == key)
                return e.second;
        return {};
    }
    // Keeps the order of items, so the storage's walk over one type must list its entries in the
    // same relative order as the full walk.
    std::vector<Entry> OfType(const std::wstring& typeId) const {
        std::vector<Entry> out;
        for (const Entry& e : items)
            if (e.second->GetTypeId() == typeId)
                out.push_back(e);
        return out;
    }

    std::vector<Entry> items;
};

// Comparison is by pointer for the values and the operation: an equal copy in place of the stored
// object counts as a difference.
struct SeenChange {
    std::wstring typeId, key;
    ValuePtr oldValue, newValue;
    std::shared_ptr<Storage::OperationInfo> op;
    bool operator==(const SeenChange&) const = default;
};

// Copies the strings and shares the pointers, so a change can be kept after the callback has
// returned.
SeenChange Seen(const Storage::NotifyStruct& n) {
    return SeenChange{n.typeId, n.key, n.oldValue, n.newValue, n.operationInfo};
}

// The callback returns true each time, since false would end the walk early.
std::vector<Entry> WalkAll(const Storage::IKeyStorage& storage) {
    std::vector<Entry> out;
    storage.ForEach([&out](const std::wstring& key, ValuePtr value) {
        out.emplace_back(key, std::move(value));
        return true;
    });
    return out;
}

std::vector<Entry> WalkType(const Storage::IKeyStorage& storage, const std::wstring& typeId) {
    std::vector<Entry> out;
    storage.ForEachWithType(typeId, [&out](const std::wstring& key, ValuePtr value) {
        out.emplace_back(key, std::move(value));
        return true;
    });
    return out;
}

// The ids of the three value types that RandomValue makes, so that each type in the random test is
// also looked up by type.
const wchar_t* const kModelTypes[] = {L"StorageTestRecord", L"StorageTestOther", L"StorageTestThird"};

// Fatal assertions in a helper leave only the helper, so the caller wraps it in
// ASSERT_NO_FATAL_FAILURE to stop as well. The keys include absent ones, for which both sides must
// return null.
void ExpectStorageMatchesModel(const Storage::IKeyStorage& storage, const KeyStorageModel& model,
                               const std::vector<std::wstring>& keys) {
    ASSERT_EQ(storage.GetSize(), model.items.size());
    ASSERT_EQ(storage.IsEmpty(), model.items.empty());
    ASSERT_EQ(WalkAll(storage), model.items);
    for (const std::wstring& key : keys)
        ASSERT_EQ(storage.GetAnyTypeValue(key), model.Find(key)) << key;
    for (const wchar_t* typeId : kModelTypes) {
        const std::vector<Entry> expected = model.OfType(typeId);
        ASSERT_EQ(WalkType(storage, typeId), expected) << typeId;
        std::vector<ValuePtr> values{nullptr};  // appended to, never cleared
        const bool found = storage.GetAnyTypeValuesByTypeId(values, typeId);
        // The result tells whether entries of this type were found, not whether the vector is
        // non-empty: it already holds one null.
        ASSERT_EQ(found, !expected.empty());
        ASSERT_EQ(values.size(), expected.size() + 1);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(values[i + 1], expected[i].second);
    }
}

// Numbers may repeat between values. That doesn't matter, because each call makes a new object and
// comparison is by pointer.
ValuePtr RandomValue(std::mt19937& rng) {
    const int n = static_cast<int>(rng() % 1000);
    switch (rng() % 3) {
        case 0:
            return MakeTestValue<RecordValue>(n);
        case 1:
            return MakeTestValue<OtherValue>(n);
        default:
            return MakeTestValue<ThirdValue>(n);
    }
}


// Sets, deletes, batches, silent writes and the occasional delete-all, checked after every step
// against the model: size, ForEach order (with swap-with-last removal), lookups by key and
// type, and every notification.
TEST(KeyStorage, RandomisedOperationsMatchTheModel) {
    // So few keys over so many steps make overwrites, real deletions and deletions of absent keys
    // all come up often.
    std::vector<std::wstring> keys;
    for (int i = 0; i < 24; ++i)
        keys.push_back(L"k" + std::to_wstring(i));

    // Fixed seeds with mt19937 and plain remainders give the same steps on every run, and the
    // trace names the seed, so a failure can be repeated.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto storage = Storage::CreateKeyStorage();
        KeyStorageModel model;
        std::vector<std::vector<SeenChange>> batches;
        storage->SubscribeAnyValueChanged([&batches](const std::vector<Storage::NotifyStruct>& batch) {
            std::vector<SeenChange> seen;
            for (const auto& n : batch)
                seen.push_back(Seen(n));
            batches.push_back(std::move(seen));
        });

        for (int step = 0; step < 1500; ++step) {
            // Leaves only the notifications of this step to be compared.
            batches.clear();
            std::vector<std::vector<SeenChange>> expected;
            auto op = Storage::OperationInfo::CreateSystem(L"step");
            // Picks the step: 55 in 100 are single writes, 30 batches, 13 silent writes and 2
            // delete-alls, rare enough for the storage to fill up in between.
            const unsigned kind = rng() % 100;
            auto pickKey = [&] { return keys[rng() % keys.size()]; };
            // Three in ten are deletions and one in ten is the value stored now. If the key is
            // absent the latter is null too, and becomes the deletion of an absent key. Within a
            // batch the model already holds the earlier items.
            auto pickValue = [&](const std::wstring& key) -> ValuePtr {
                const unsigned r = rng() % 10;
                if (r < 3)
                    return nullptr;  // delete
                if (r == 3)
                    return model.Find(key);  // the very pointer already stored
                return RandomValue(rng);
            };
            if (kind < 55) {
                const std::wstring key = pickKey();
                ValuePtr value = pickValue(key);
                // The model goes first and supplies the old value that the storage has to report.
                ValuePtr old = model.Set(key, value);
                // The change carries the new value's type, or the old value's on deletion. With
                // neither there was no change, and no notification is expected.
                if (old || value)
                    expected.push_back({SeenChange{value ? value->GetTypeId() : old->GetTypeId(), key, old, value, op}});
                storage->SetAnyTypeValue(key, value, op);
            } else if (kind < 85) {
                std::vector<Storage::SetValuesArgItem> items;
                std::vector<SeenChange> batch;
                // One to six items. The same key can come up twice, and since the model is updated
                // item by item, the second change expects the first one's value as its old value.
                const unsigned count = 1 + rng() % 6;
                for (unsigned i = 0; i < count; ++i) {
                    const std::wstring key = pickKey();
                    ValuePtr value = pickValue(key);
                    ValuePtr old = model.Set(key, value);
                    if (old || value)
                        batch.push_back(SeenChange{value ? value->GetTypeId() : old->GetTypeId(), key, old, value, op});
                    items.push_back(Storage::SetValuesArgItem{key, value});
                }
                // A batch made up only of deletions of absent keys must not produce an empty
                // notification.
                if (!batch.empty())
                    expected.push_back(std::move(batch));
                storage->SetValues(std::move(items), op);
            } else if (kind < 98) {
                const std::wstring key = pickKey();
                ValuePtr value = pickValue(key);
                // Nothing is added to expected here, so a notification from a silent write would
                // fail the step.
                if (value)
                    model.Set(key, value);  // an empty value deletes nothing
                storage->SetAnyTypeValueWithoutNotification(key, value);
            } else {
                // One batch is expected, in walk order, with null as each new value. The storage
                // makes the operation for it, so its pointer can't be known beforehand and is left
                // null.
                std::vector<SeenChange> batch;
                for (const Entry& e : model.items)
                    batch.push_back(SeenChange{e.second->GetTypeId(), e.first, e.second, nullptr, nullptr});
                model.items.clear();
                storage->DeleteAllValues();
                // On an empty storage expected stays empty, and the comparison below then demands
                // that nobody was told.
                if (!batch.empty()) {
                    ASSERT_EQ(batches.size(), 1u);
                    ASSERT_TRUE(batches[0].front().op);
                    EXPECT_EQ(batches[0].front().op->operationName, L"KeyStorage::DeleteAllValues");
                    // The operation has been checked by name on the first change, and is now
                    // blanked so that the rest can be compared by pointer.
                    for (SeenChange& c : batches[0])
                        c.op = nullptr;
                    expected.push_back(std::move(batch));
                }
            }
            ASSERT_EQ(batches, expected) << "step " << step;
            ASSERT_NO_FATAL_FAILURE(ExpectStorageMatchesModel(*storage, model, keys)) << "step " << step;
        }
    }
}

TEST(KeyStorage, RemovalMovesTheLastEntryIntoTheGap) {
    auto storage = Storage::CreateKeyStorage();
    auto first = MakeTestValue<RecordValue>(1);
    storage->SetAnyTypeValue(L"first", first, nullptr);
    storage->SetAnyTypeValue(L"second", MakeTestValue<RecordValue>(2), nullptr);
    storage->SetAnyTypeValue(L"third", MakeTestValue<OtherValue>(3), nullptr);
    // The lookup returns the very pointer that was stored.
    EXPECT_EQ(storage->GetAnyTypeValue(L"first"), first);

    storage->SetAnyTypeValue(L"first", nullptr, nullptr);
    std::vector<std::wstring> order;
    for (const Entry& e : WalkAll(*storage))
        order.push_back(e.first);
    // The last entry took the place of the removed first one; shifting the rest down would have
    // given second, third.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"third", L"second"}));

    // A key that changes type leaves its old type's enumeration.
    storage->SetAnyTypeValue(L"second", MakeTestValue<OtherValue>(4), nullptr);
    std::vector<ValuePtr> values;
    // Nothing of the old type is left, so the call returns false and adds nothing to values. The
    // two found below are "third" and "second".
    EXPECT_FALSE(storage->GetAnyTypeValuesByTypeId(values, L"StorageTestRecord"));
    EXPECT_TRUE(storage->GetAnyTypeValuesByTypeId(values, L"StorageTestOther"));
    EXPECT_EQ(values.size(), 2u);
}

TEST(KeyStorage, BatchNotifiesEveryOccurrenceAndSkipsAbsentDeletions) {
    auto storage = Storage::CreateKeyStorage();
    std::vector<SeenChange> seen;
    storage->SubscribeAnyValueChanged([&seen](const std::vector<Storage::NotifyStruct>& batch) {
        for (const auto& n : batch)
            seen.push_back(Seen(n));
    });
    auto v1 = MakeTestValue<RecordValue>(1);
    auto v2 = MakeTestValue<RecordValue>(2);
    auto op = Storage::OperationInfo::CreateSystem(L"batch");
    // A goes from null to v1 and then from v1 to v2, each a change of its own. B was never stored,
    // so its deletion is left out: two changes from three items.
    storage->SetValues({{L"A", v1}, {L"A", v2}, {L"B", nullptr}}, op);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (SeenChange{L"StorageTestRecord", L"A", nullptr, v1, op}));
    EXPECT_EQ(seen[1], (SeenChange{L"StorageTestRecord", L"A", v1, v2, op}));

    // Storing the stored pointer again is a change; deleting notifies the old type.
    seen.clear();
    storage->SetAnyTypeValue(L"A", v2, nullptr);
    storage->SetAnyTypeValue(L"A", nullptr, nullptr);
    // The key is already gone, so this call adds no third change.
    storage->SetAnyTypeValue(L"A", nullptr, nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (SeenChange{L"StorageTestRecord", L"A", v2, v2, nullptr}));
    EXPECT_EQ(seen[1], (SeenChange{L"StorageTestRecord", L"A", v2, nullptr, nullptr}));

    // A silent write stores and tells nobody; an empty silent write deletes nothing.
    seen.clear();
    storage->SetAnyTypeValueWithoutNotification(L"S", v1);
    storage->SetAnyTypeValueWithoutNotification(L"S", nullptr);
    EXPECT_EQ(storage->GetAnyTypeValue(L"S"), v1);
    EXPECT_TRUE(seen.empty());

    std::vector<Storage::SetValuesArgItem> out{{L"pre", nullptr}};
    EXPECT_TRUE(storage->GetValuesByTypeId(out, L"StorageTestRecord"));
    // "pre" stays and one entry is added: "S", the only record left now that "A" has been deleted.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].key, L"S");
}

TEST(KeyStorage, ContextFirstOneWinsAndScopesNest) {
    auto storage = Storage::CreateKeyStorage();
    auto outer = Storage::OperationInfo::CreateSystem(L"outer");
    auto inner = Storage::OperationInfo::CreateSystem(L"inner");
    // A null context is refused, and the false result says that none was installed.
    EXPECT_FALSE(storage->SetContext(nullptr));
    // Declared outside the block because the subscription made inside it is still alive for the
    // last write and goes on assigning to it.
    std::shared_ptr<Storage::OperationInfo> carried;
    {
        Storage::ContextAutoRemover outerScope = storage->SetScopedContext(outer);
        // A context already in force isn't replaced.
        EXPECT_FALSE(storage->SetContext(inner));
        {
            // This scope couldn't install its context, so leaving it must not remove the outer
            // one; the check below would otherwise find null.
            Storage::ContextAutoRemover innerScope = storage->SetScopedContext(inner);
        }
        EXPECT_EQ(storage->GetContext(), outer);

        // A write under a context carries it instead of its own operation.
        storage->SubscribeAnyValueChanged([&carried](const std::vector<Storage::NotifyStruct>& batch) {
            carried = batch.front().operationInfo;
        });
        storage->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), inner);
        // inner was passed with the write, but subscribers get the context in force.
        EXPECT_EQ(carried, outer);
        EXPECT_EQ(storage->GetContext(), outer);
    }
    EXPECT_EQ(storage->GetContext(), nullptr);
    // The write's own operation is installed only for the write.
    storage->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(2), inner);
    EXPECT_EQ(carried, inner);
    EXPECT_EQ(storage->GetContext(), nullptr);
}

TEST(KeyStorage, DeleteAllValuesTellsWhileValuesAreStillThere) {
    auto storage = Storage::CreateKeyStorage();
    storage->DeleteAllValues();  // empty: nothing to tell
    for (int i = 0; i < 3; ++i)
        storage->SetAnyTypeValue(L"k" + std::to_wstring(i), MakeTestValue<RecordValue>(i), nullptr);

    size_t visibleDuringDelivery = 0;
    int calls = 0;
    // Counts the deleted entries that can still be looked up while they are being announced. All
    // three must be found, so the values may be removed only after delivery.
    storage->SubscribeValueChangedByType(L"StorageTestRecord", [&](const std::vector<Storage::NotifyStruct>& batch) {
        ++calls;
        for (const auto& n : batch)
            if (!n.newValue && storage->GetAnyTypeValue(n.key) == n.oldValue)
                ++visibleDuringDelivery;
    });
    storage->DeleteAllValues();
    // The three deletions come as one batch, and the earlier delete-all on the empty storage
    // wasn't told, having come before the subscription anyway.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(visibleDuringDelivery, 3u);
    EXPECT_TRUE(storage->IsEmpty());

    // The subscription survives.
    storage->SetAnyTypeValue(L"again", MakeTestValue<RecordValue>(9), nullptr);
    EXPECT_EQ(calls, 2);

    // DeleteEverything tells nobody and drops the subscriptions.
    storage->DeleteEverything();
    EXPECT_TRUE(storage->IsEmpty());
    storage->SetAnyTypeValue(L"after", MakeTestValue<RecordValue>(1), nullptr);
    // The count hasn't moved since "again": neither the wipe nor the write after it reached the
    // old subscription.
    EXPECT_EQ(calls, 2);
}

// A value stored by a subscriber while a delete-all is being told was announced as a change of
// its own; it must not vanish unannounced afterwards.
TEST(KeyStorage, DeleteAllValuesKeepsWhatSubscribersStoredMeanwhile) {
    auto storage = Storage::CreateKeyStorage();
    storage->SetAnyTypeValue(L"a", MakeTestValue<RecordValue>(1), nullptr);
    storage->SetAnyTypeValue(L"b", MakeTestValue<RecordValue>(2), nullptr);
    auto replacement = MakeTestValue<OtherValue>(3);
    bool reacted = false;
    storage->SubscribeValueChangedByKey(L"a", [&](const std::vector<Storage::NotifyStruct>& batch) {
        // Writing "a" from here calls this subscriber again, nested, with a new value set. The
        // flag and the null check both keep it from reacting twice.
        if (!reacted && !batch.front().newValue) {
            reacted = true;
            storage->SetAnyTypeValue(L"a", replacement, nullptr);   // re-create the deleted key
            storage->SetAnyTypeValue(L"new", replacement, nullptr); // and a new one
        }
    });
    // Only values that are still the announced ones may go once delivery is over. "a" now holds
    // another pointer and "new" wasn't in the batch, so both stay, and just "b" is removed.
    storage->DeleteAllValues();
    EXPECT_TRUE(reacted);
    EXPECT_EQ(storage->GetAnyTypeValue(L"a"), replacement);
    EXPECT_EQ(storage->GetAnyTypeValue(L"new"), replacement);
    EXPECT_EQ(storage->GetAnyTypeValue(L"b"), nullptr);
    EXPECT_EQ(storage->GetSize(), 2u);
}

TEST(KeyStorage, ForEachStopsOnFalseAndSurvivesWritesDuringTheWalk) {
    auto storage = Storage::CreateKeyStorage();
    for (int i = 0; i < 6; ++i)
        storage->SetAnyTypeValue(L"k" + std::to_wstring(i), MakeTestValue<RecordValue>(i), nullptr);
    int visited = 0;
    // The first call returns true (1 < 2) and the second false, so the walk ends after two of the
    // six entries.
    storage->ForEach([&](const std::wstring&, ValuePtr) { return ++visited < 2; });
    EXPECT_EQ(visited, 2);

    // Deleting the current entry, and every entry of the type, while walking.
    visited = 0;
    // Each visit deletes one entry and adds another under a longer key, so the storage doesn't
    // shrink and the walk may keep meeting new entries. The limit of 50 makes sure it ends, and
    // only that bound is checked, not an exact count.
    storage->ForEach([&](const std::wstring& key, ValuePtr value) {
        ++visited;
        EXPECT_TRUE(value);
        storage->SetAnyTypeValue(key, nullptr, nullptr);
        storage->SetAnyTypeValue(L"x" + key, MakeTestValue<OtherValue>(0), nullptr);
        return visited < 50;
    });
    EXPECT_LE(visited, 50);
    visited = 0;
    // The first visit empties the storage under the walk, which must then stop without using
    // entries that are gone, even though the callback asks to go on.
    storage->ForEachWithType(L"StorageTestOther", [&](const std::wstring&, ValuePtr) {
        ++visited;
        storage->DeleteAllValues();
        return true;
    });
    EXPECT_EQ(visited, 1);
    EXPECT_TRUE(storage->IsEmpty());
}

}  // namespace key_storage_test
