/*
 * Keeps typed values in memory under string keys and tells subscribers about changes to them. A
 * write that notifies first goes through _UpdateValueEntry, which changes the entry and both
 * indices and hands back the old value; old and new then form a change record, and _Deliver passes
 * the records on. DeleteAllValues turns that order round: it announces first and removes
 * afterwards. Subscribers run on the writing thread inside the write call, so the loops here
 * reread sizes and look positions up again instead of holding iterators across a callback. The
 * operation context lives beside the data and is stamped on the changes of SetAnyTypeValue and
 * SetValues.
 */
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"

namespace Storage {

ContextAutoRemover::~ContextAutoRemover() {
    // A moved-from remover has _remove false, so handing the guard out of a function cannot clear
    // the context early. The guard holds a plain reference, so the storage must outlive it.
    if (_remove)
        _context.RemoveContext();
}

bool IKeyStorage::GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const {
    ForEachWithType(typeId, [&out](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
        // Entries without a value are passed over, and the walk goes on because the lambda returns
        // true either way.
        if (value)
            out.push_back(SetValuesArgItem{key, std::move(value)});
        return true;
    });
    return !out.empty();
}

// The one real storage. Entries live in a dense vector (an entry's position is its index);
// a key index and a type-id index point into it. Removal moves the last entry into the gap,
// so every write stays logarithmic.
//
// Change delivery is synchronous and re-entrant: a subscriber may read, write, subscribe and
// unsubscribe while it is being told. Every subscription carries the serial number of its
// making; a delivery calls only subscriptions older than itself that are still in place when
// their turn comes, and calls a copy of the callback, so that a subscriber may drop itself.
class KeyStorage final : public IKeyStorage {
public:
    KeyStorage() = default;

    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> op) override {
        // SetContext refuses when a context is already set or op is empty. Its answer becomes the
        // remover's flag, so only the scope that installed the context clears it at its end.
        const bool installed = SetContext(std::move(op));
        return ContextAutoRemover(*this, installed);
    }
    std::shared_ptr<OperationInfo> GetContext() const override { return _context; }
    bool SetContext(std::shared_ptr<OperationInfo> op) override {
        // Replacing a context takes a RemoveContext first; a second SetContext changes nothing and
        // returns false.
        if (_context || !op)
            return false;
        _context = std::move(op);
        return true;
    }
    void RemoveContext() override { _context.reset(); }

    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
    bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                  const std::wstring& typeId) const override;
    void SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                         std::shared_ptr<OperationInfo> op) override;
    void SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) override;
    void SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) override;

    unsigned long SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) override;
    unsigned long SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) override;
    unsigned long SubscribeAnyValueChanged(ValueChangedCallback callback) override;
    bool UnsubscribeValueChanged(unsigned long subscriptionId) override;

    unsigned long GetSize() const override { return static_cast<unsigned long>(_items.size()); }
    bool IsEmpty() const override { return _items.empty(); }
    void DeleteEverything() override;
    void DeleteAllValues() override;
    void ForEach(ForEachFunc fn) const override;
    void ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const override;

private:
    // The key is stored here as well as in _keyIndex because removal starts from a position and
    // must find the index entry that belongs to it.
    struct MainStorageItem {
        std::wstring key;
        std::shared_ptr<const ValueBase> value;
    };
    // A slot is free exactly when its callback is empty, in all three subscription tables. The
    // slot's position is part of the identifier given to the subscriber, so occupied slots must
    // never be moved.
    struct KeySubscription {
        ValueChangedCallback callback;
        std::wstring key;
        uint64_t serial = 0;
    };
    struct TypeIdSubscription {
        ValueChangedCallback callback;
        std::wstring typeId;
        uint64_t serial = 0;
    };
    struct AnySubscription {
        ValueChangedCallback callback;
        uint64_t serial = 0;
    };
    using SlotIndex = std::map<std::wstring, std::vector<size_t>>;

    // Stores, replaces or, for an empty value, removes the entry, and returns the value that was
    // there before. It tells nobody; that is left to the caller.
    std::shared_ptr<const ValueBase> _UpdateValueEntry(const std::wstring& key, std::shared_ptr<const ValueBase> value);
    void _RemoveMainELem(size_t index);
    void _RebuildIndices();
    void _AddToTypeIndex(const std::wstring& typeId, size_t index);
    void _RemoveFromTypeIndex(const std::wstring& typeId, size_t index);

    template <class Subscription>
    static size_t _TakeSlot(std::vector<Subscription>& slots);
    // Shared by the key and type tables, which differ only in the member holding the indexed text;
    // name points to that member.
    template <class Subscription>
    static bool _UnsubscribeIndexed(std::vector<Subscription>& slots, SlotIndex& index, size_t slot,
                                    std::wstring Subscription::*name);
    bool _UnsubscribeKey(size_t slot) { return _UnsubscribeIndexed(_keySubscriptions, _keySubscriptionIndex, slot, &KeySubscription::key); }
    bool _UnsubscribeTyp(size_t slot) { return _UnsubscribeIndexed(_typeSubscriptions, _typeSubscriptionIndex, slot, &TypeIdSubscription::typeId); }
    bool _UnsubscribeAny(size_t slot);

    // Delivers one batch: key subscribers per change, then type subscribers, then
    // all-changes subscribers.
    void _Deliver(const std::vector<NotifyStruct>& batch, const std::set<std::wstring>& typeIds);
    void _InvokeKeyNotifiers(const std::vector<NotifyStruct>& batch, uint64_t serialLimit);
    void _InvokeTypeNotifiers(const std::set<std::wstring>& typeIds, const std::vector<NotifyStruct>& batch,
                              uint64_t serialLimit);
    void _InvokeAnyNotifiers(const std::vector<NotifyStruct>& batch, uint64_t serialLimit);

    // Between operations, _keyIndex maps _items[i].key to i, and _typeIndex lists i under the type
    // id of _items[i].value. Code that moves or removes an entry must update both.
    std::vector<MainStorageItem> _items;
    std::map<std::wstring, size_t> _keyIndex;
    // The positions are kept in an ordered set because ForEachWithType resumes its walk with
    // lower_bound.
    std::map<std::wstring, std::set<size_t>> _typeIndex;
    std::vector<KeySubscription> _keySubscriptions;
    // Lists, for each key, the slots of _keySubscriptions that watch it, so a delivery need not
    // scan every subscription.
    SlotIndex _keySubscriptionIndex;
    std::vector<TypeIdSubscription> _typeSubscriptions;
    SlotIndex _typeSubscriptionIndex;
    std::vector<AnySubscription> _anySubscriptions;
    std::shared_ptr<OperationInfo> _context;
    // Grows with each subscription of any kind and is not reset by DeleteEverything, so a
    // subscription made during a delivery cannot pass for an older one.
    uint64_t _nextSerial = 1;
};

std::shared_ptr<IKeyStorage> CreateKeyStorage() {
    return std::make_shared<KeyStorage>();
}

// ---------------------------------------------------------------- reading

std::shared_ptr<const ValueBase> KeyStorage::GetAnyTypeValue(const std::wstring& key) const {
    auto it = _keyIndex.find(key);
    // A position past the end counts as no entry, the same reading that _UpdateValueEntry gives
    // it.
    if (it == _keyIndex.end() || it->second >= _items.size())
        return {};
    return _items[it->second].value;
}

bool KeyStorage::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                          const std::wstring& typeId) const {
    auto it = _typeIndex.find(typeId);
    if (it == _typeIndex.end() || it->second.empty())
        return false;
    for (size_t index : it->second)
        if (index < _items.size())
            out.push_back(_items[index].value);
    return !out.empty();
}

void KeyStorage::ForEach(ForEachFunc fn) const {
    // By index and with copies, so that fn may change the storage under the walk.
    for (size_t i = 0; i < _items.size(); ++i) {
        // fn receives a reference to this local copy, which stays valid even if fn makes _items
        // reallocate or removes the entry. Entries that fn appends are reached too, since the size
        // is read again at each step.
        std::wstring key = _items[i].key;
        std::shared_ptr<const ValueBase> value = _items[i].value;
        if (!fn(key, std::move(value)))
            return;
    }
}

void KeyStorage::ForEachWithType(const std::wstring& typeId, ForEachFunc fn) const {
    // The type's index set is looked up again before each step: fn may change it.
    size_t next = 0;
    for (;;) {
        auto typeIt = _typeIndex.find(typeId);
        if (typeIt == _typeIndex.end())
            return;
        // Finds the first position not yet visited. With positions 1, 4 and 6, next runs 0, 2, 5,
        // 7 and the walk ends at the fourth lookup. No iterator survives the call of fn, which may
        // erase the whole set.
        auto it = typeIt->second.lower_bound(next);
        if (it == typeIt->second.end())
            return;
        const size_t index = *it;
        next = index + 1;
        if (index >= _items.size())
            continue;
        std::wstring key = _items[index].key;
        std::shared_ptr<const ValueBase> value = _items[index].value;
        if (!fn(key, std::move(value)))
            return;
    }
}

// ---------------------------------------------------------------- index maintenance

void KeyStorage::_AddToTypeIndex(const std::wstring& typeId, size_t index) {
    _typeIndex[typeId].insert(index);
}

void KeyStorage::_RemoveFromTypeIndex(const std::wstring& typeId, size_t index) {
    auto it = _typeIndex.find(typeId);
    if (it == _typeIndex.end())
        return;
    it->second.erase(index);
    // Type ids without entries are dropped from the map, so a lookup that fails means that no
    // value of the type is stored.
    if (it->second.empty())
        _typeIndex.erase(it);
}

std::shared_ptr<const ValueBase> KeyStorage::_UpdateValueEntry(const std::wstring& key,
                                                               std::shared_ptr<const ValueBase> value) {
    const size_t n = _items.size();
    auto it = _keyIndex.find(key);
    // An unknown key is appended at position n, the size before the push, and entered in both
    // indices. Deleting an unknown key does nothing and returns empty.
    if (it == _keyIndex.end()) {
        if (!value)
            return {};
        _items.push_back(MainStorageItem{key, value});
        _keyIndex.emplace(key, n);
        _AddToTypeIndex(value->GetTypeId(), n);
        return {};
    }
    size_t i = it->second;
    if (i >= n) {
        // An index past the end: the key has no entry.
        if (!value) {
            _keyIndex.erase(it);
            return {};
        }
        // Points the key at a new last entry that has no value yet. The code below then finds an
        // empty old value and takes its last branch, which stores the value and adds the type
        // index entry.
        it->second = n;
        _items.push_back(MainStorageItem{key, nullptr});
        i = n;
    }
    // The entry at this position belongs to another key, so the indices no longer match the
    // entries and are built anew from _items. If the key is then missing, the recursive call takes
    // the append branch and cannot recurse again.
    if (_items[i].key != key) {
        _RebuildIndices();
        it = _keyIndex.find(key);
        if (it == _keyIndex.end())
            return _UpdateValueEntry(key, std::move(value));  // now simply absent
        i = it->second;
    }
    // Holds a reference of its own to the old value, so it survives the overwrite or removal and
    // can be reported to subscribers.
    std::shared_ptr<const ValueBase> old = _items[i].value;
    if (old && value) {
        // The type index has to follow a change of type. The old type id is taken off while the
        // old value is still known, and the new one is read from the entry because value has been
        // moved from by then.
        if (old->GetTypeId() != value->GetTypeId()) {
            _RemoveFromTypeIndex(old->GetTypeId(), i);
            _items[i].value = std::move(value);
            _AddToTypeIndex(_items[i].value->GetTypeId(), i);
        } else {
            _items[i].value = std::move(value);
        }
        return old;
    }
    // Reached with at most one of the two set. An old value without a new one is a deletion; with
    // neither, the entry is an empty shell and is removed as well, returning empty.
    if (old || !value) {
        _RemoveMainELem(i);
        return old;
    }
    _items[i].value = std::move(value);
    _AddToTypeIndex(_items[i].value->GetTypeId(), i);
    return {};
}

// The position is taken by value: callers pass it->second, and the erase below destroys that map
// node.
void KeyStorage::_RemoveMainELem(size_t i) {
    const size_t n = _items.size();
    if (i >= n)
        return;
    _keyIndex.erase(_items[i].key);
    if (_items[i].value)
        _RemoveFromTypeIndex(_items[i].value->GetTypeId(), i);
    const size_t last = n - 1;
    // Removing position 0 of a, b, c moves c to position 0 and leaves c, b. The moved entry's
    // index records for its old position must go before the move, while its key and value are
    // still in place.
    if (i != last) {
        MainStorageItem& moved = _items[last];
        _keyIndex.erase(moved.key);
        if (moved.value)
            _RemoveFromTypeIndex(moved.value->GetTypeId(), last);
        _items[i] = std::move(moved);
        _keyIndex[_items[i].key] = i;
        if (_items[i].value)
            _AddToTypeIndex(_items[i].value->GetTypeId(), i);
    }
    _items.pop_back();
}

// Closes gaps left by entries without a value, then derives both indices from _items alone. Taking
// A, empty, B, empty, C: C moves to position 1, the gap at position 3 has nothing above it, and A,
// C, B remain.
void KeyStorage::_RebuildIndices() {
    _keyIndex.clear();
    _typeIndex.clear();
    size_t count = _items.size();
    for (size_t i = 0; i < count; ++i) {
        if (_items[i].value)
            continue;
        // Fill the gap with the highest entry above it that has a value.
        size_t j = count;
        while (j > i + 1 && !_items[j - 1].value)
            --j;
        // No entry above the gap has a value, so the storage ends at i.
        if (j == i + 1) {
            count = i;
            break;
        }
        _items[i] = std::move(_items[j - 1]);
        // Position j - 1 has just been emptied and everything above it was empty already, so the
        // search for later gaps stops below it.
        count = j - 1;
    }
    _items.resize(count);
    for (size_t i = 0; i < _items.size(); ++i) {
        _keyIndex[_items[i].key] = i;
        _AddToTypeIndex(_items[i].value->GetTypeId(), i);
    }
}

// ---------------------------------------------------------------- writing

void KeyStorage::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                 std::shared_ptr<OperationInfo> op) {
    // Passes a copy of value because the change record needs it later. Old and new are not
    // compared: storing an equal value again still notifies.
    std::shared_ptr<const ValueBase> old = _UpdateValueEntry(key, value);
    if (!old && !value)
        return;
    std::vector<NotifyStruct> batch(1);
    NotifyStruct& change = batch.front();
    // A deletion has no new value, so its type id comes from the old one. A replacement is
    // reported under the new value's type id.
    change.typeId = value ? value->GetTypeId() : old->GetTypeId();
    change.key = key;
    change.oldValue = std::move(old);
    change.newValue = std::move(value);
    ContextAutoRemover scope = SetScopedContext(std::move(op));
    // Reads the context back instead of using op: when an outer context is set, that one wins and
    // is what subscribers see. The scope lasts through the delivery, so writes made by subscribers
    // carry the same context.
    change.operationInfo = GetContext();
    std::set<std::wstring> typeIds;
    typeIds.insert(change.typeId);
    _Deliver(batch, typeIds);
}

void KeyStorage::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> op) {
    ContextAutoRemover scope = SetScopedContext(std::move(op));
    std::vector<NotifyStruct> batch;
    std::set<std::wstring> typeIds;
    // All items are applied before anyone is told, so the first subscriber already reads the final
    // state. Repeated keys each give a record: storing 1, then 2, then an empty value under a new
    // key yields nothing to 1, 1 to 2, and 2 to nothing.
    for (SetValuesArgItem& item : items) {
        std::shared_ptr<const ValueBase> old = _UpdateValueEntry(item.key, item.value);
        if (!old && !item.value)
            continue;
        NotifyStruct change;
        change.typeId = item.value ? item.value->GetTypeId() : old->GetTypeId();
        // The key and value may be moved out only now, after _UpdateValueEntry and the type id
        // lookup have used them.
        change.key = std::move(item.key);
        change.oldValue = std::move(old);
        change.newValue = std::move(item.value);
        change.operationInfo = GetContext();
        // An empty type id starts no delivery to type subscribers; the change itself still goes
        // into the batch.
        if (!change.typeId.empty())
            typeIds.insert(change.typeId);
        batch.push_back(std::move(change));
    }
    if (!batch.empty())
        _Deliver(batch, typeIds);
}

void KeyStorage::SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) {
    if (!value)
        return;
    (void)_UpdateValueEntry(key, std::move(value));
}

void KeyStorage::DeleteAllValues() {
    if (_items.empty())
        return;
    const std::shared_ptr<OperationInfo> op = OperationInfo::CreateSystem(L"KeyStorage::DeleteAllValues");
    std::vector<NotifyStruct> batch;
    batch.reserve(_items.size());
    std::set<std::wstring> typeIds;
    // Records everything before the first callback runs, because subscribers may change _items.
    // The system operation is put straight into each record and is not installed as the context.
    for (const MainStorageItem& item : _items) {
        if (!item.value)
            continue;
        NotifyStruct change;
        change.typeId = item.value->GetTypeId();
        change.key = item.key;
        change.oldValue = item.value;
        change.operationInfo = op;
        if (!change.typeId.empty())
            typeIds.insert(change.typeId);
        batch.push_back(std::move(change));
    }
    if (!batch.empty())
        _Deliver(batch, typeIds);
    // Remove what was announced as deleted. A value that a subscriber stored while being told
    // was announced as a change of its own and stays; dropping it here unannounced would leave
    // the storage and everyone who follows it (the files among them) disagreeing.
    for (const NotifyStruct& change : batch) {
        // Each key is looked up afresh because every removal may move the last entry to another
        // position. Comparing the value pointers tells an announced value from one stored under
        // the same key in the meantime.
        auto it = _keyIndex.find(change.key);
        if (it != _keyIndex.end() && it->second < _items.size() && _items[it->second].value == change.oldValue)
            _RemoveMainELem(it->second);
    }
}

void KeyStorage::DeleteEverything() {
    // This may run inside a callback: the delivery loops check slots against the current table
    // size, and so find nothing more to call.
    _items.clear();
    _keyIndex.clear();
    _typeIndex.clear();
    _keySubscriptions.clear();
    _keySubscriptionIndex.clear();
    _typeSubscriptions.clear();
    _typeSubscriptionIndex.clear();
    _anySubscriptions.clear();
}

// ---------------------------------------------------------------- subscriptions

// An empty callback would leave its slot looking free, to be handed out again while the index
// still lists it; it subscribes a callback that does nothing instead.
static ValueChangedCallback KeyStorageCallbackOrNoop(ValueChangedCallback callback) {
    if (!callback)
        callback = [](const std::vector<NotifyStruct>&) {};
    return callback;
}

template <class Subscription>
size_t KeyStorage::_TakeSlot(std::vector<Subscription>& slots) {
    // Takes the lowest free slot, so positions, and with them identifiers, are used again. A
    // subscriber must forget its identifier once it has unsubscribed.
    for (size_t s = 0; s < slots.size(); ++s)
        if (!slots[s].callback)
            return s;
    slots.emplace_back();
    return slots.size() - 1;
}

unsigned long KeyStorage::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) {
    const size_t slot = _TakeSlot(_keySubscriptions);
    _keySubscriptions[slot] = KeySubscription{KeyStorageCallbackOrNoop(std::move(callback)), key, _nextSerial++};
    _keySubscriptionIndex[key].push_back(slot);
    // The low two bits name the table and the rest is the slot: slot 2 gives 11 for a key, 9 for a
    // type id and 8 for all changes. UnsubscribeValueChanged takes this apart again, so 11 becomes
    // slot 2 and kind 3.
    return static_cast<unsigned long>(slot * 4 + 3);
}

unsigned long KeyStorage::SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) {
    const size_t slot = _TakeSlot(_typeSubscriptions);
    _typeSubscriptions[slot] = TypeIdSubscription{KeyStorageCallbackOrNoop(std::move(callback)), typeId, _nextSerial++};
    _typeSubscriptionIndex[typeId].push_back(slot);
    return static_cast<unsigned long>(slot * 4 + 1);
}

unsigned long KeyStorage::SubscribeAnyValueChanged(ValueChangedCallback callback) {
    const size_t slot = _TakeSlot(_anySubscriptions);
    _anySubscriptions[slot] = AnySubscription{KeyStorageCallbackOrNoop(std::move(callback)), _nextSerial++};
    return static_cast<unsigned long>(slot * 4);
}

bool KeyStorage::UnsubscribeValueChanged(unsigned long subscriptionId) {
    const size_t slot = subscriptionId >> 2;
    switch (subscriptionId & 3) {
        case 0:
            return _UnsubscribeAny(slot);
        case 1:
            return _UnsubscribeTyp(slot);
        default:
            return _UnsubscribeKey(slot);
    }
}

template <class Subscription>
bool KeyStorage::_UnsubscribeIndexed(std::vector<Subscription>& slots, SlotIndex& index, size_t slot,
                                     std::wstring Subscription::*name) {
    if (slot >= slots.size())
        return false;
    // The callback may be running right now: its caller holds a copy.
    slots[slot].callback = nullptr;
    // The text is needed to find the index list, yet must not stay in the freed slot. The explicit
    // clear is there because a moved-from string has no guaranteed content.
    const std::wstring text = std::move(slots[slot].*name);
    (slots[slot].*name).clear();
    auto it = index.find(text);
    if (it == index.end())
        return false;
    std::vector<size_t>& list = it->second;
    for (size_t& entry : list) {
        if (entry != slot)
            continue;
        if (list.size() == 1) {
            index.erase(it);
        } else {
            // The last slot number fills the gap, so removing 2 from 2, 5, 7 leaves 7, 5.
            // Subscribers are called in list order, which is therefore not always the order of
            // subscribing.
            entry = list.back();
            list.pop_back();
        }
        // Returning at once matters: it and list may have been erased, and the loop must not
        // continue over them.
        return true;
    }
    return false;
}

bool KeyStorage::_UnsubscribeAny(size_t slot) {
    if (slot >= _anySubscriptions.size() || !_anySubscriptions[slot].callback)
        return false;
    _anySubscriptions[slot].callback = nullptr;
    // Only free slots at the end can be dropped, since the others' positions are part of live
    // identifiers. With slots 0, 1 and 2 in use, freeing 1 keeps three slots; freeing 2 afterwards
    // leaves one.
    while (!_anySubscriptions.empty() && !_anySubscriptions.back().callback)
        _anySubscriptions.pop_back();
    return true;
}

void KeyStorage::_Deliver(const std::vector<NotifyStruct>& batch, const std::set<std::wstring>& typeIds) {
    // One limit serves all three passes. With serials 1 to 3 given out it is 4; a subscription
    // made by a callback gets 4 or more and is skipped, even if it took over a slot that was just
    // freed.
    const uint64_t serialLimit = _nextSerial;
    _InvokeKeyNotifiers(batch, serialLimit);
    _InvokeTypeNotifiers(typeIds, batch, serialLimit);
    _InvokeAnyNotifiers(batch, serialLimit);
}

void KeyStorage::_InvokeKeyNotifiers(const std::vector<NotifyStruct>& batch, uint64_t serialLimit) {
    for (const NotifyStruct& change : batch) {
        auto it = _keySubscriptionIndex.find(change.key);
        if (it == _keySubscriptionIndex.end())
            continue;
        const std::vector<size_t> slots = it->second;  // the list may change under the calls
        // Filled on the first live subscriber and then shared by the others of this change, so
        // nothing is copied when all slots turn out to be free or too new.
        std::vector<NotifyStruct> single;
        for (size_t slot : slots) {
            if (slot >= _keySubscriptions.size())
                continue;
            // This reference must not be used after the call: the callback may subscribe and make
            // the vector reallocate.
            const KeySubscription& sub = _keySubscriptions[slot];
            if (!sub.callback || sub.serial >= serialLimit)
                continue;
            if (single.empty())
                single.push_back(change);
            ValueChangedCallback callback = sub.callback;
            callback(single);
        }
    }
}

void KeyStorage::_InvokeTypeNotifiers(const std::set<std::wstring>& typeIds, const std::vector<NotifyStruct>& batch,
                                      uint64_t serialLimit) {
    // The set is sorted, so types are served in ascending order of their id, each subscriber
    // getting one call per batch.
    for (const std::wstring& typeId : typeIds) {
        auto it = _typeSubscriptionIndex.find(typeId);
        if (it == _typeSubscriptionIndex.end())
            continue;
        const std::vector<size_t> slots = it->second;
        std::vector<NotifyStruct> own;
        if (typeIds.size() > 1)
            for (const NotifyStruct& change : batch)
                if (change.typeId == typeId)
                    own.push_back(change);
        // With several types, each gets only its own changes in batch order: for A, B, A, the
        // subscribers of A receive two records. With a single type id the batch itself is passed
        // on.
        const std::vector<NotifyStruct>& delivered = typeIds.size() > 1 ? own : batch;
        for (size_t slot : slots) {
            if (slot >= _typeSubscriptions.size())
                continue;
            const TypeIdSubscription& sub = _typeSubscriptions[slot];
            if (!sub.callback || sub.serial >= serialLimit)
                continue;
            ValueChangedCallback callback = sub.callback;
            callback(delivered);
        }
    }
}

void KeyStorage::_InvokeAnyNotifiers(const std::vector<NotifyStruct>& batch, uint64_t serialLimit) {
    // No index is needed here, as every subscriber is concerned. The size is read at each step
    // because a callback may add slots or, by unsubscribing, shorten the table.
    for (size_t slot = 0; slot < _anySubscriptions.size(); ++slot) {
        const AnySubscription& sub = _anySubscriptions[slot];
        if (!sub.callback || sub.serial >= serialLimit)
            continue;
        ValueChangedCallback callback = sub.callback;
        callback(batch);
    }
}

}  // namespace Storage
