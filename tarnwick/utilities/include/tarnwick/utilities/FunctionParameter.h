#pragma once

// A declared parameter of an interface call: a pointer to the caller's
// argument (never a copy) and the number of items it covers. Its text form
// exists for a logging record that wants it; the interface writes none.

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class FunctionParameterBase
{
public:
    virtual ~FunctionParameterBase() = default;
    virtual std::string GetValue() const = 0;
};

template <typename T> class FunctionParameter : public FunctionParameterBase
{
public:
    explicit FunctionParameter(const T* argument, std::size_t count = 1) : mArgument(argument), mCount(count)
    {
    }

    std::string GetValue() const override
    {
        if (mArgument == nullptr)
            return "Null pointer";
        std::ostringstream text;
        for (std::size_t i = 0; i < mCount; ++i) {
            if (i > 0)
                text << ", ";
            Render(text, mArgument[i]);
        }
        return text.str();
    }

private:
    template <typename U> static void Render(std::ostringstream& text, const U& value)
    {
        if constexpr (std::is_pointer_v<U>) {
            if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>)
                text << '"' << (value != nullptr ? value : "") << '"';
            else
                text << reinterpret_cast<const void*>(value);
        } else if constexpr (std::is_enum_v<U>) {
            text << static_cast<long long>(value);
        } else if constexpr (std::is_same_v<U, unsigned char> || std::is_same_v<U, signed char>) {
            text << static_cast<int>(value);
        } else if constexpr (std::is_arithmetic_v<U>) {
            text << value;
        } else {
            text << "<" << sizeof(U) << " bytes>";
        }
    }

    const T* mArgument;
    std::size_t mCount;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
