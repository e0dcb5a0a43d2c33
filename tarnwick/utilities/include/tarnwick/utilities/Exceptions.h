/*
 * Generates one family class per standard exception through two macros. Kinds whose standard base
 * takes a message are built from (message, entry). bad_alloc, bad_typeid and bad_cast are built
 * from the entry alone. The three last classes derive from RuntimeException, so a handler for
 * RuntimeException or std::runtime_error also catches them.
 */
#pragma once

// The kinds of the exception family, one per standard exception class.

#include "tarnwick/utilities/ExceptionAdapter.h"

#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace Orvesta::Utilities::Exceptions {

// Each generated kind adds only a constructor. Text and trace handling come entirely from
// ExceptionAdapter.
#define TW_DECLARE_EXCEPTION_KIND(Kind, Std)                                                                 \
    class Kind : public ExceptionAdapter<Std>                                                                \
    {                                                                                                        \
    public:                                                                                                  \
        Kind(const std::string& message, const std::string& entry)                                           \
            : ExceptionAdapter<Std>(message, entry) {}                                                       \
    };

TW_DECLARE_EXCEPTION_KIND(RuntimeException, std::runtime_error)
TW_DECLARE_EXCEPTION_KIND(RangeException, std::range_error)
TW_DECLARE_EXCEPTION_KIND(OverflowException, std::overflow_error)
TW_DECLARE_EXCEPTION_KIND(UnderflowException, std::underflow_error)
TW_DECLARE_EXCEPTION_KIND(LogicException, std::logic_error)
TW_DECLARE_EXCEPTION_KIND(DomainException, std::domain_error)
TW_DECLARE_EXCEPTION_KIND(InvalidArgumentException, std::invalid_argument)
TW_DECLARE_EXCEPTION_KIND(LengthException, std::length_error)
TW_DECLARE_EXCEPTION_KIND(OutOfRangeException, std::out_of_range)
#undef TW_DECLARE_EXCEPTION_KIND

#define TW_DECLARE_BAD_KIND(Kind, Std)                                                                       \
    class Kind : public ExceptionAdapter<Std>                                                                \
    {                                                                                                        \
    public:                                                                                                  \
        explicit Kind(const std::string& entry) : ExceptionAdapter<Std>(entry) {}                            \
    };

TW_DECLARE_BAD_KIND(BadAllocException, std::bad_alloc)
TW_DECLARE_BAD_KIND(BadTypeidException, std::bad_typeid)
TW_DECLARE_BAD_KIND(BadCastException, std::bad_cast)
#undef TW_DECLARE_BAD_KIND

class NullPointerException : public RuntimeException
{
public:
    // Only the static type T is used and the pointer's value is ignored. For example, a null Foo*
    // gives "accessed null pointer (" + typeid(Foo).name() + ")", and that name is
    // implementation-defined.
    template <class T>
    NullPointerException(T* pointer, const std::string& entry)
        : RuntimeException(std::string("accessed null pointer (") + typeid(T).name() + ")", entry)
    {
        (void)pointer;
    }
};

// Inherits the (message, entry) constructor, so a ResourceException is thrown like a
// RuntimeException and caught by its handlers.
class ResourceException : public RuntimeException
{
public:
    using RuntimeException::RuntimeException;
};

// Catching ResourceException also catches this kind.
class ResourceNotAvailableException : public ResourceException
{
public:
    using ResourceException::ResourceException;
};

} // namespace Orvesta::Utilities::Exceptions
