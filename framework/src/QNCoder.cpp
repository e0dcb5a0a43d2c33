#include "QuenraDevice/QNCoder.h"

#include "BinaryPlistReader.h"
#include "BinaryPlistWriter.h"
#include "CoderObjects.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNLog.h"

#include <new>
#include <string>

namespace QuenraDevice {

namespace {

// Makes framework objects of the checked values. Strings, numbers and booleans are immutable,
// so one object serves every reference to the same encoded object.
class ObjectSink
{
public:
    using Value = RefObject*;
    static constexpr bool shares = true;

    Value boolean(bool value) { return BooleanConstantObject(value); }
    Value integer(std::uint64_t value)
    {
        return make([value] { return NewInteger(static_cast<std::int64_t>(value)); });
    }
    Value real(double value)
    {
        return make([value] { return NewDouble(value); });
    }
    Value data(const unsigned char* bytes, std::size_t length)
    {
        return make([bytes, length] { return NewData(bytes, length); });
    }
    Value ascii(const char* text, std::size_t length)
    {
        return make([text, length] { return NewCheckedString(text, length); });
    }
    Value utf16(const unsigned char* units, std::size_t count)
    {
        return make([this, units, count] {
            mText.clear();
            BinaryPlist::AppendUTF8(units, count, mText);
            return NewCheckedString(mText.data(), mText.size());
        });
    }
    Value array(std::size_t count)
    {
        return make([count] { return NewArray(count); });
    }
    Value dictionary(std::size_t count)
    {
        return make([count] { return NewDictionary(count); });
    }
    bool append(Value array, Value item)
    {
        try {
            ArrayAppendTaking(*array, item);
            return true;
        } catch (const std::bad_alloc&) {
            mProblem = "out of memory";
            return false;
        }
    }
    bool add(Value dictionary, Value key, Value value)
    {
        try {
            if (DictionaryAddTaking(*dictionary, key, value))
                return true;
            mProblem = "a key set twice";
        } catch (const std::bad_alloc&) {
            mProblem = "out of memory";
        }
        return false;
    }
    Value share(Value value)
    {
        value->retain();
        return value;
    }
    void drop(Value value) { value->release(); }
    const char* problem() const { return mProblem; }

private:
    template <class Make> Value make(Make&& maker)
    {
        try {
            return maker();
        } catch (const std::bad_alloc&) {
            mProblem = "out of memory";
            return nullptr;
        }
    }

    const char* mProblem = "no object";
    std::string mText;
};

// A thread's reused coder state. Posts are still encoded after the thread's own
// objects have gone (a process's exit flushes its posts from an exit handler, and a
// plug-in destroyed then posts its last status), and a coder call can run inside another
// (a log or release hook): then a fresh one serves, so a destroyed or busy one is never
// touched.
template <typename State> class ThreadReused
{
public:
    template <typename Use> auto with(Use&& use)
    {
        if (tGone || tBusy) {
            State fresh;
            return use(fresh);
        }
        static thread_local Holder holder;
        tBusy = true;
        struct Release
        {
            ~Release() { tBusy = false; }
        } release;
        return use(holder.state);
    }

private:
    struct Holder
    {
        State state;
        ~Holder() { tGone = true; }
    };
    static thread_local bool tGone;
    static thread_local bool tBusy;
};

template <typename State> thread_local bool ThreadReused<State>::tGone = false;
template <typename State> thread_local bool ThreadReused<State>::tBusy = false;

} // namespace

bool EncodeRootObject(QNTypeRef root, std::vector<unsigned char>& out, std::string* problem)
{
    std::string ignored;
    std::string& why = problem ? *problem : ignored;
    why.clear();
    if (!root) {
        why = "no object";
        return false;
    }
    try {
        // One writer per thread: its tables keep their memory from one graph to the next.
        return ThreadReused<BinaryPlistWriter>().with(
            [&](BinaryPlistWriter& writer) { return writer.write(*FromRef(root), out, why); });
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return false;
    }
}

QNTypeRef CopyDecodedRootObject(const void* bytes, std::size_t length, std::string* problem)
{
    std::string ignored;
    std::string& why = problem ? *problem : ignored;
    why.clear();
    if (!bytes || length == 0) {
        why = "no bytes";
        return nullptr;
    }
    if (length > kQNCoderMaxEncodedLength) {
        why = "longer than " + std::to_string(kQNCoderMaxEncodedLength) + " bytes";
        return nullptr;
    }
    try {
        ObjectSink sink;
        return ThreadReused<BinaryPlistReader<ObjectSink>::Scratch>().with(
            [&](BinaryPlistReader<ObjectSink>::Scratch& scratch) -> QNTypeRef {
                BinaryPlistReader<ObjectSink> reader(static_cast<const unsigned char*>(bytes), length,
                                                     kQNCoderMaxDepth, sink, scratch);
                RefObject* root = reader.run();
                if (!root)
                    why = reader.reason();
                return root;
            });
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return nullptr;
    }
}

} // namespace QuenraDevice

QNDataRef QNCoderCopyEncodedDataWithRootObject(QNTypeRef root)
{
    std::vector<unsigned char> bytes;
    std::string problem;
    if (!QuenraDevice::EncodeRootObject(root, bytes, &problem)) {
        QNLogError("[QNCoder] - cannot encode: %s\n", problem.c_str());
        return nullptr;
    }
    try {
        // The encoder sized the buffer for the worst case; keep no more than a little spare.
        if (bytes.capacity() - bytes.size() > bytes.size() / 4 + 256)
            bytes.shrink_to_fit();
        return QuenraDevice::ToRef<QNDataRef>(QuenraDevice::NewDataTaking(std::move(bytes)));
    } catch (const std::bad_alloc&) {
        QNLogError("[QNCoder] - out of memory while encoding\n");
        return nullptr;
    }
}

QNTypeRef QNCoderCopyDecodedRootObjectWithBytes(const void* bytes, unsigned long length)
{
    return QuenraDevice::CopyDecodedRootObject(bytes, length, nullptr);
}

QNTypeRef QNCoderCopyDecodedRootObjectWithData(QNDataRef data)
{
    if (!QNDynamicCast(data, QNDataRef))
        return nullptr;
    return QNCoderCopyDecodedRootObjectWithBytes(QNDataGetBytes(data), QNDataGetLength(data));
}
