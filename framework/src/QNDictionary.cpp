#include "QuenraDevice/QNDictionary.h"

#include "CoderObjects.h"
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/RefObject.h"

#include <cstdint>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QuenraDevice {

namespace {

class DictionaryObject final : public RefObject
{
public:
    using Entry = DictionaryEntry;

    static const ObjectType& Type()
    {
        static const ObjectType type("QNDictionaryRef");
        return type;
    }

    DictionaryObject() : RefObject(Type()) {}

    ~DictionaryObject() override { removeAll(); }

    const std::vector<Entry>& entries() const { return mEntries; }

    // The place of `key`, or -1.
    long find(const RefObject& key) const
    {
        if (!indexed()) {
            const std::int32_t hash = key.hash();
            for (std::size_t i = 0; i < mEntries.size(); ++i)
                if (mEntries[i].hash == hash && matches(i, key))
                    return static_cast<long>(i);
            return -1;
        }
        return findIndexed(key, KeyHash(key));
    }

    RefObject* get(const RefObject& key) const
    {
        const long at = find(key);
        return at < 0 ? nullptr : mEntries[static_cast<std::size_t>(at)].value;
    }

    // Takes over one reference of `value`.
    void set(RefObject& key, RefObject* value)
    {
        const std::uint64_t hash = indexed() ? KeyHash(key) : 0;
        const long at = indexed() ? findIndexed(key, hash) : find(key);
        if (at >= 0) {
            RefObject*& slot = mEntries[static_cast<std::size_t>(at)].value;
            RefObject* old = slot;
            slot = value;
            old->release();
            return;
        }
        // The key is copied so that the caller's later changes to its object
        // cannot move the entry away from its hash.
        RefObject* ownKey = key.copy();
        try {
            append(ownKey, value, hash);
        } catch (...) {
            ownKey->release();
            throw;
        }
    }

    // Takes over both references; false when the key is there already.
    bool addNew(RefObject* key, RefObject* value)
    {
        const std::uint64_t hash = indexed() ? KeyHash(*key) : 0;
        if ((indexed() ? findIndexed(*key, hash) : find(*key)) >= 0)
            return false;
        append(key, value, hash);
        return true;
    }

    void reserve(std::size_t capacity) { mEntries.reserve(capacity); }

    void remove(const RefObject& key)
    {
        const long at = find(key);
        if (at < 0)
            return;
        const Entry removed = mEntries[static_cast<std::size_t>(at)];
        mEntries.erase(mEntries.begin() + at);
        rebuildIndex();
        removed.key->release();
        removed.value->release();
    }

    void removeAll()
    {
        std::vector<Entry> entries;
        entries.swap(mEntries);
        mIndex.clear();
        mIndexed = 0;
        for (const Entry& entry : entries) {
            entry.key->release();
            entry.value->release();
        }
    }

    bool isEqual(const RefObject& other) const override
    {
        const auto& that = static_cast<const DictionaryObject&>(other);
        if (mEntries.size() != that.mEntries.size())
            return false;
        for (const Entry& entry : mEntries) {
            RefObject* value = that.get(*entry.key);
            if (!value || !QNEqual(entry.value, value))
                return false;
        }
        return true;
    }

    std::int32_t hash() const override
    {
        // Independent of the order: equal dictionaries may have been filled in
        // different orders.
        std::uint32_t sum = static_cast<std::uint32_t>(mEntries.size());
        for (const Entry& entry : mEntries)
            sum += static_cast<std::uint32_t>(entry.key->hash()) * 31u +
                   static_cast<std::uint32_t>(entry.value->hash());
        return static_cast<std::int32_t>(sum);
    }

    RefObject* copy() override
    {
        auto* dictionary = new DictionaryObject;
        dictionary->mEntries.reserve(mEntries.size());
        for (const Entry& entry : mEntries) {
            entry.key->retain(); // keys are the dictionary's own copies, never changed
            dictionary->mEntries.push_back({entry.key, entry.value->copy(), entry.hash});
        }
        dictionary->rebuildIndex();
        return dictionary;
    }

    std::string description() const override
    {
        std::string text = "{";
        for (const Entry& entry : mEntries)
            text += " " + DescribeElement(*entry.key) + " = " + DescribeElement(*entry.value) + ";";
        return text + (mEntries.empty() ? "}" : " }");
    }

private:
    static constexpr std::size_t kLinearEntries = 16; // up to this many, no index

    // Keys come from other processes, so the index hashes them with the process's secret key:
    // nobody can send a dictionary whose keys all fall on one hash. The stable hash() of a
    // key would let them, and it serves other purposes (lock-file names).
    static std::uint64_t KeyHash(const RefObject& key)
    {
        if (&key.type() == &StringObjectType())
            return KeyedHashText(StringText(key));
        const auto stable = static_cast<std::uint32_t>(key.hash()); // keys made here, not received
        return KeyedHash(&stable, sizeof stable);
    }

    bool indexed() const { return mEntries.size() > kLinearEntries && mIndexed == mEntries.size(); }

    long findIndexed(const RefObject& key, std::uint64_t hash) const
    {
        const auto range = mIndex.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it)
            if (matches(it->second, key))
                return static_cast<long>(it->second);
        return -1;
    }

    bool matches(std::size_t at, const RefObject& key) const
    {
        const RefObject* candidate = mEntries[at].key;
        return &candidate->type() == &key.type() && candidate->isEqual(key);
    }

    // Adds an entry for a key that is not there (`hash` is its KeyHash when the dictionary
    // was indexed already); nothing changes when it throws.
    void append(RefObject* key, RefObject* value, std::uint64_t hash)
    {
        const bool wasIndexed = indexed();
        mEntries.push_back({key, value, key->hash()});
        if (mEntries.size() <= kLinearEntries)
            return;
        try {
            if (wasIndexed) {
                mIndex.emplace(hash, mEntries.size() - 1);
                ++mIndexed;
            } else {
                rebuildIndex();
            }
        } catch (const std::bad_alloc&) {
            dropIndex(); // the entries are whole; look-ups go through them one by one
        }
    }

    // After entries were removed or copied in.
    void rebuildIndex()
    {
        dropIndex();
        if (mEntries.size() <= kLinearEntries)
            return;
        for (std::size_t i = 0; i < mEntries.size(); ++i)
            mIndex.emplace(KeyHash(*mEntries[i].key), i);
        mIndexed = mEntries.size();
    }

    void dropIndex()
    {
        mIndex.clear();
        mIndexed = 0;
    }

    std::vector<Entry> mEntries;                                // in the order keys were first set
    std::unordered_multimap<std::uint64_t, std::size_t> mIndex; // keyed hash -> place in mEntries
    std::size_t mIndexed = 0; // entries in mIndex: all of them or none (few entries: none)
};

} // namespace

const ObjectType& DictionaryObjectType()
{
    return DictionaryObject::Type();
}

const std::vector<DictionaryEntry>& DictionaryEntries(const RefObject& dictionary)
{
    return static_cast<const DictionaryObject&>(dictionary).entries();
}

RefObject* NewDictionary(std::size_t capacity)
{
    auto* dictionary = new DictionaryObject;
    try {
        dictionary->reserve(capacity);
    } catch (...) {
        dictionary->release();
        throw;
    }
    return dictionary;
}

bool DictionaryAddTaking(RefObject& dictionary, RefObject* key, RefObject* value)
{
    // The dictionary keeps a key of its own; a string is immutable and serves as it is.
    RefObject* ownKey = key;
    if (&key->type() != &StringObjectType()) {
        ownKey = key->copy();
        key->release();
    }
    bool added = false;
    try {
        added = static_cast<DictionaryObject&>(dictionary).addNew(ownKey, value);
    } catch (...) {
        ownKey->release();
        value->release();
        throw;
    }
    if (!added) {
        ownKey->release();
        value->release();
    }
    return added;
}

} // namespace QuenraDevice

using QuenraDevice::DictionaryObject;
using QuenraDevice::FromRef;
using QuenraDevice::ObjectCast;

QNDictionaryRef QNDictionaryCreate(void)
{
    return QuenraDevice::ToRef<QNDictionaryRef>(new DictionaryObject);
}

long QNDictionaryGetCount(QNDictionaryRef dictionary)
{
    const DictionaryObject* object = ObjectCast<DictionaryObject>(dictionary);
    return object ? static_cast<long>(object->entries().size()) : 0;
}

QNTypeRef QNDictionaryGetObjectForKey(QNDictionaryRef dictionary, QNTypeRef key)
{
    const DictionaryObject* object = ObjectCast<DictionaryObject>(dictionary);
    if (!object || !key)
        return nullptr;
    return object->get(*FromRef(key));
}

bool QNDictionaryContainsKey(QNDictionaryRef dictionary, QNTypeRef key)
{
    return QNDictionaryGetObjectForKey(dictionary, key) != nullptr;
}

void QNDictionarySetObjectForKey(QNDictionaryRef dictionary, QNTypeRef value, QNTypeRef key)
{
    DictionaryObject* object = ObjectCast<DictionaryObject>(dictionary);
    if (!object || !key)
        return;
    if (!value) {
        object->remove(*FromRef(key));
        return;
    }
    QNRetain(value);
    object->set(*FromRef(key), FromRef(value));
}

void QNDictionaryRemoveObjectForKey(QNDictionaryRef dictionary, QNTypeRef key)
{
    DictionaryObject* object = ObjectCast<DictionaryObject>(dictionary);
    if (object && key)
        object->remove(*FromRef(key));
}

void QNDictionaryRemoveAllObjects(QNDictionaryRef dictionary)
{
    if (DictionaryObject* object = ObjectCast<DictionaryObject>(dictionary))
        object->removeAll();
}

namespace {

QNArrayRef CopyEntries(QNDictionaryRef dictionary, bool keys)
{
    const DictionaryObject* object = ObjectCast<DictionaryObject>(dictionary);
    if (!object)
        return nullptr;
    QNArrayRef array = QNArrayCreate();
    for (const DictionaryObject::Entry& entry : object->entries())
        QNArrayAppendValue(array, keys ? entry.key : entry.value);
    return array;
}

} // namespace

QNArrayRef QNDictionaryCopyAllKeys(QNDictionaryRef dictionary)
{
    return CopyEntries(dictionary, true);
}

QNArrayRef QNDictionaryCopyAllValues(QNDictionaryRef dictionary)
{
    return CopyEntries(dictionary, false);
}
