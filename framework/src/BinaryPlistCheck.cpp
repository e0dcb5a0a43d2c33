/*
 * Checks a binary property list by running the shared reader with a sink that builds nothing. Each
 * value the reader visits becomes just true, and adding it to a container never fails, so only the
 * reader's own rules decide. The reader's reason is the answer: empty text when the bytes pass,
 * else the problem it found.
 */
#include "BinaryPlistCheck.h"

#include "BinaryPlistReader.h"

namespace QuenraDevice {

namespace {

// Makes nothing: every checked value is just "there".
struct CheckOnly
{
    using Value = bool;
    static constexpr bool shares = false;

    Value boolean(bool) { return true; }
    Value integer(std::uint64_t) { return true; }
    Value real(double) { return true; }
    Value data(const unsigned char*, std::size_t) { return true; }
    Value ascii(const char*, std::size_t) { return true; }
    Value utf16(const unsigned char*, std::size_t) { return true; }
    Value array(std::size_t) { return true; }
    Value dictionary(std::size_t) { return true; }
    bool append(Value, Value) { return true; }
    bool add(Value, Value, Value) { return true; }
    // With no real objects, sharing hands the same value back and dropping has nothing to free.
    Value share(Value value) { return value; }
    void drop(Value) {}
    const char* problem() const { return "unchecked"; }
};

} // namespace

std::string CheckBinaryPropertyList(const unsigned char* bytes, std::size_t length, unsigned maxDepth)
{
    if (!bytes)
        return "no bytes";
    CheckOnly sink;
    BinaryPlistReader<CheckOnly>::Scratch scratch;
    BinaryPlistReader<CheckOnly> reader(bytes, length, maxDepth, sink, scratch);
    reader.run();
    return reader.reason();
}

} // namespace QuenraDevice
