/*
 * Checks who is told of a change to the key storage, in what order, and under which identifier
 * each subscription is held. Subscriptions can be made to one key, to one value type or to all
 * changes, and a recorder turns each call into a short text, so that a whole delivery can be
 * compared as one list. Later tests write, subscribe, unsubscribe and wipe the storage from inside
 * a callback, where the delivery under way must neither reach removed subscribers nor pick up new
 * ones.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "storage_test_records.h"

using storage_test::MakeTestValue;
using storage_test::OtherValue;
using storage_test::RecordValue;

namespace key_storage_subscriptions_test {

using Batch = std::vector<Storage::NotifyStruct>;

// Records who was called with which keys, in call order: "name:key1,key2".
struct CallLog {
    std::vector<std::string> calls;

    // The callback keeps a pointer to this log, so the log must stay in place for as long as the
    // storage may call it. The name is copied.
    Storage::ValueChangedCallback Recorder(const std::string& name) {
        return [this, name](const Batch& batch) {
            std::string text = name + ":";
            // Copying the characters one by one narrows them from wchar_t to char, which is enough
            // for the plain ASCII keys used here.
            for (size_t i = 0; i < batch.size(); ++i)
                text.append(i ? "," : "").append(batch[i].key.begin(), batch[i].key.end());
            calls.push_back(text);
        };
    }
};


// An identifier is 4 * slot + kind, where the kind is 0 for any change, 1 for a type and 3 for a
// key. The second key subscription gets 4 * 1 + 3 = 7 and the third any-change one 4 * 2 + 0 = 8.
// Slots are counted per kind, not per key or type name.
TEST(KeyStorageSubscriptions, IdentifiersCarryKindAndSlotAndAreReused) {
    auto storage = Storage::CreateKeyStorage();
    auto none = [](const Batch&) {};
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"a", none), 3u);
    EXPECT_EQ(storage->SubscribeValueChangedByType(L"T", none), 1u);
    EXPECT_EQ(storage->SubscribeAnyValueChanged(none), 0u);
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"b", none), 7u);
    EXPECT_EQ(storage->SubscribeValueChangedByType(L"T", none), 5u);
    EXPECT_EQ(storage->SubscribeAnyValueChanged(none), 4u);
    EXPECT_EQ(storage->SubscribeAnyValueChanged(none), 8u);

    EXPECT_TRUE(storage->UnsubscribeValueChanged(3));
    EXPECT_FALSE(storage->UnsubscribeValueChanged(3));
    // Slot 0 of the key kind is free again and is handed out even though the key differs, so an
    // old identifier may later stand for another subscription.
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"other key", none), 3u);
    EXPECT_TRUE(storage->UnsubscribeValueChanged(1));
    EXPECT_EQ(storage->SubscribeValueChangedByType(L"U", none), 1u);

    // Freed all-changes slots at the end are given back.
    EXPECT_TRUE(storage->UnsubscribeValueChanged(8));
    EXPECT_TRUE(storage->UnsubscribeValueChanged(4));
    // With slots 2 and 1 both freed, the next one is slot 1 again, which gives 4.
    EXPECT_EQ(storage->SubscribeAnyValueChanged(none), 4u);

    // An empty callback still holds its slot.
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"a", nullptr), 11u);
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"b", none), 15u);
    // Delivery has to skip the empty callback on "a"; calling an empty std::function would throw.
    storage->SetAnyTypeValue(L"a", MakeTestValue<RecordValue>(1), nullptr);

    // Identifiers never issued.
    EXPECT_FALSE(storage->UnsubscribeValueChanged(4 * 100));
    EXPECT_FALSE(storage->UnsubscribeValueChanged(4 * 100 + 1));
    EXPECT_FALSE(storage->UnsubscribeValueChanged(4 * 100 + 2));
    EXPECT_FALSE(storage->UnsubscribeValueChanged(4 * 100 + 3));
}

// Subscribes in the reverse of the expected order, so the result can't come from the order of
// subscription. Only within one key does that order count: key1 before key2.
TEST(KeyStorageSubscriptions, OrderIsKeyThenTypeThenAny) {
    auto storage = Storage::CreateKeyStorage();
    CallLog log;
    storage->SubscribeAnyValueChanged(log.Recorder("any"));
    storage->SubscribeValueChangedByType(L"StorageTestRecord", log.Recorder("type"));
    storage->SubscribeValueChangedByKey(L"k", log.Recorder("key1"));
    storage->SubscribeValueChangedByKey(L"k", log.Recorder("key2"));
    storage->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"key1:k", "key2:k", "type:k", "any:k"}));
}

TEST(KeyStorageSubscriptions, BatchesAreSplitByTypeOnlyWhenTheyMixTypes) {
    auto storage = Storage::CreateKeyStorage();
    CallLog log;
    storage->SubscribeValueChangedByKey(L"a", log.Recorder("keyA"));
    storage->SubscribeValueChangedByType(L"StorageTestRecord", log.Recorder("rec"));
    storage->SubscribeValueChangedByType(L"StorageTestOther", log.Recorder("oth"));
    storage->SubscribeAnyValueChanged(log.Recorder("any"));

    // The key subscriber is called once per occurrence of "a". Each type subscriber gets one call
    // with just its own entries, and the any-change subscriber gets the batch whole. The "oth"
    // call comes before "rec" although "rec" subscribed first and its type opens the batch.
    storage->SetValues({{L"a", MakeTestValue<RecordValue>(1)},
                        {L"b", MakeTestValue<OtherValue>(2)},
                        {L"a", MakeTestValue<RecordValue>(3)},
                        {L"c", MakeTestValue<OtherValue>(4)}},
                       nullptr);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"keyA:a", "keyA:a", "oth:b,c", "rec:a,a", "any:a,b,a,c"}));

    log.calls.clear();
    // With a single type in the batch there is nothing to split, so both subscribers get both keys
    // in one call.
    storage->SetValues({{L"x", MakeTestValue<RecordValue>(1)}, {L"y", MakeTestValue<RecordValue>(2)}}, nullptr);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"rec:x,y", "any:x,y"}));
}

TEST(KeyStorageSubscriptions, NestedWriteIsDeliveredBeforeTheOuterDeliveryGoesOn) {
    auto storage = Storage::CreateKeyStorage();
    CallLog log;
    auto outerOp = Storage::OperationInfo::CreateSystem(L"outer");
    std::shared_ptr<Storage::OperationInfo> nestedOp;
    storage->SubscribeValueChangedByKey(L"first", [&](const Batch&) {
        log.calls.push_back("writer");
        // This write runs its complete delivery, any-change subscribers included, before the call
        // returns; only then does "firstKey" hear of the outer change. The operation given here
        // gives way to the outer one.
        storage->SetAnyTypeValue(L"second", MakeTestValue<RecordValue>(2), Storage::OperationInfo::CreateSystem(L"own"));
    });
    storage->SubscribeValueChangedByKey(L"first", log.Recorder("firstKey"));
    storage->SubscribeValueChangedByKey(L"second", [&](const Batch& batch) {
        nestedOp = batch.front().operationInfo;
        log.calls.push_back("secondKey:second");
    });
    storage->SubscribeAnyValueChanged(log.Recorder("any"));
    storage->SetAnyTypeValue(L"first", MakeTestValue<RecordValue>(1), outerOp);
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"writer", "secondKey:second", "any:second", "firstKey:first", "any:first"}));
    EXPECT_EQ(nestedOp, outerOp);  // the outer context is still in force
}

// Subscribers that change the subscriptions while they are being told: run under ASan, a
// callback destroyed while it runs or a list changed under the walk shows here.
TEST(KeyStorageSubscriptions, ReentrantSubscribersAreSafe) {
    auto storage = Storage::CreateKeyStorage();
    CallLog log;
    // Captured by reference, because the identifiers are known only after the subscribe calls
    // return, while the callbacks need them later.
    unsigned long selfId = 0, victimId = 0;
    auto bigCapture = std::make_shared<std::string>(1000, 'x');  // freed with the callback
    selfId = storage->SubscribeValueChangedByKey(L"k", [&, bigCapture](const Batch&) {
        // The callback removes itself while it runs. Its function object must stay alive until it
        // returns, or the captured string read on the next line would already be freed.
        EXPECT_TRUE(storage->UnsubscribeValueChanged(selfId));
        log.calls.push_back("self:" + bigCapture->substr(0, 1));  // capture still alive
    });
    storage->SubscribeValueChangedByKey(L"k", [&](const Batch&) {
        log.calls.push_back("killer");
        // The victim comes after this subscriber in the same key's list, so it must be dropped
        // from a delivery that has already begun.
        storage->UnsubscribeValueChanged(victimId);
        // A newcomer is told from the next change on, not about this one.
        storage->SubscribeValueChangedByKey(L"k", log.Recorder("newcomer"));
        storage->SubscribeAnyValueChanged(log.Recorder("newAny"));
    });
    victimId = storage->SubscribeValueChangedByKey(L"k", log.Recorder("victim"));
    storage->SubscribeAnyValueChanged([&](const Batch&) {
        log.calls.push_back("any");
        storage->SubscribeValueChangedByType(L"StorageTestRecord", log.Recorder("lateType"));
    });
    // Drops the test's own reference, so that the callback's copy is the only one keeping the
    // string alive.
    bigCapture.reset();

    storage->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
    // "newAny" and "lateType" are missing as well. The first was added before the any-change
    // subscribers had their turn, and still has to wait for the next change.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"self:x", "killer", "any"}));

    log.calls.clear();
    storage->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(2), nullptr);
    // The subscriber that removed itself is gone, and the newcomer now takes part. Only the first
    // three calls are compared, though more subscribers are added on each change.
    EXPECT_EQ(log.calls[0], "killer");
    EXPECT_EQ(log.calls[1], "newcomer:k");
    EXPECT_EQ(log.calls[2], "lateType:k");

    // A subscriber that wipes the whole storage, subscriptions included, mid-delivery.
    auto fresh = Storage::CreateKeyStorage();
    int afterWipe = 0;
    // Removes the subscription whose callback is running along with the others, so neither of the
    // two that follow may be called.
    fresh->SubscribeValueChangedByKey(L"k", [&](const Batch&) { fresh->DeleteEverything(); });
    fresh->SubscribeValueChangedByKey(L"k", [&](const Batch&) { ++afterWipe; });
    fresh->SubscribeAnyValueChanged([&](const Batch&) { ++afterWipe; });
    fresh->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
    EXPECT_EQ(afterWipe, 0);
    EXPECT_TRUE(fresh->IsEmpty());
}

TEST(KeyStorageSubscriptions, NoSubscriberHearsOfValuesStoredBeforeIt) {
    auto storage = Storage::CreateKeyStorage();
    storage->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
    int calls = 0;
    storage->SubscribeAnyValueChanged([&](const Batch&) { ++calls; });
    EXPECT_EQ(calls, 0);
    // Deleting a key that isn't there changes nothing, so it makes no call.
    storage->SetAnyTypeValue(L"other", nullptr, nullptr);  // nothing changed
    EXPECT_EQ(calls, 0);
}

}  // namespace key_storage_subscriptions_test
