/*
 * Makes a standard exception type E also a TraceableException. what() goes through the pure
 * StdWhat hook, which the adapter binds back to its own what(). That what() returns either the
 * plain message or the message followed by the printed stack trace, depending on
 * use_implicite_stack_trace(). TraceableWhat always gives the plain E::what() text.
 */
#pragma once

#include "tarnwick/utilities/TraceableException.h"

#include <sstream>
#include <string>

namespace Orvesta::Utilities::Exceptions {

template <class E> class StdExceptionAdapter : public E
{
public:
    using E::E;
    // Used by the kinds whose standard base takes no message.
    StdExceptionAdapter() = default;
    ~StdExceptionAdapter() override = default;
    const char* what() const noexcept override { return StdWhat(); }
    virtual const char* StdWhat() const = 0;
};

// At once the standard exception E (so generic handlers catch it) and a
// TraceableException (so boundaries can add entries).
template <class E> class ExceptionAdapter : public StdExceptionAdapter<E>, public TraceableExceptionAdapter
{
public:
    ExceptionAdapter(const std::string& message, const std::string& entry)
        : StdExceptionAdapter<E>(message), TraceableExceptionAdapter(entry)
    {
    }
    // The standard kinds without a message (bad_alloc, bad_typeid, bad_cast).
    explicit ExceptionAdapter(const std::string& entry)
        : StdExceptionAdapter<E>(), TraceableExceptionAdapter(entry)
    {
    }
    ~ExceptionAdapter() override = default;

    const char* what() const noexcept override
    {
        if (use_implicite_stack_trace())
            return FullExceptionText();
        // Without implicit traces, the text is exactly E's, so generic handlers see the original
        // message.
        return E::what();
    }
    const char* StdWhat() const override { return what(); }
    const char* TraceableWhat() const override { return E::what(); }

    // Rebuilt on every call. The returned pointer stays valid only until the next call on the same
    // object.
    const char* FullExceptionText() const noexcept
    {
        try {
            std::ostringstream trace;
            print_stack_trace(trace);
            mFullText = E::what();
            if (!trace.str().empty())
                mFullText += "\n" + trace.str();
            return mFullText.c_str();
        } catch (...) {
            return E::what();
        }
    }

private:
    mutable std::string mFullText;
};

} // namespace Orvesta::Utilities::Exceptions
