/*
 * Turns a caught standard exception into the SDK's matching exception kind, stamped with the
 * translator's stored entry. translate never returns, since every path ends in a throw.
 */
#include "tarnwick/utilities/ExceptionTranslator.h"

#include <typeinfo>

namespace Orvesta::Utilities::Exceptions {

void ExceptionTranslator::translate(const std::exception& e) const
{
    // Each helper throws on an exact typeid match and returns otherwise, so a type derived from a
    // standard one, such as a subclass of std::runtime_error, matches none and reaches the
    // fallback.
    translateRuntimeError(e);
    translateLogicError(e);
    translateBadError(e);
    // The fallback puts the implementation's type name before the message, e.g. "<type name>
    // derived" for a subclass thrown with "derived".
    throw RuntimeException(std::string(typeid(e).name()) + " " + e.what(), mEntry);
}

void ExceptionTranslator::translateRuntimeError(const std::exception& e) const
{
    const std::type_info& type = typeid(e);
    if (type == typeid(std::runtime_error))
        throw RuntimeException(e.what(), mEntry);
    if (type == typeid(std::overflow_error))
        throw OverflowException(e.what(), mEntry);
    if (type == typeid(std::underflow_error))
        throw UnderflowException(e.what(), mEntry);
    if (type == typeid(std::range_error))
        throw RangeException(e.what(), mEntry);
}

void ExceptionTranslator::translateLogicError(const std::exception& e) const
{
    const std::type_info& type = typeid(e);
    if (type == typeid(std::logic_error))
        throw LogicException(e.what(), mEntry);
    if (type == typeid(std::domain_error))
        throw DomainException(e.what(), mEntry);
    if (type == typeid(std::invalid_argument))
        throw InvalidArgumentException(e.what(), mEntry);
    if (type == typeid(std::length_error))
        throw LengthException(e.what(), mEntry);
    if (type == typeid(std::out_of_range))
        throw OutOfRangeException(e.what(), mEntry);
}

void ExceptionTranslator::translateBadError(const std::exception& e) const
{
    const std::type_info& type = typeid(e);
    // The bad_* kinds are built from the entry alone, so the source message is dropped.
    if (type == typeid(std::bad_alloc))
        throw BadAllocException(mEntry);
    if (type == typeid(std::bad_typeid))
        throw BadTypeidException(mEntry);
    if (type == typeid(std::bad_cast))
        throw BadCastException(mEntry);
}

} // namespace Orvesta::Utilities::Exceptions
