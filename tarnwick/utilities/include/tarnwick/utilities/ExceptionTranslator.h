/*
 * Declares the translator that maps a std::exception caught at a function boundary onto the
 * matching kind of the exception family, tagged with the boundary's stack-trace entry. It also
 * defines the TW_BOUNDARY_BEGIN/END pair that wraps a function body in that handling.
 */
#pragma once

// Function boundaries: whatever leaves a guarded function is a member of the
// exception family carrying one more stack-trace entry.

#include "tarnwick/utilities/Exceptions.h"

#include <cxxabi.h>
#include <exception>
#include <string>

namespace Orvesta::Utilities::Exceptions {

// Holds the entry for one boundary. Its translate methods are meant to rethrow, never to return
// normally.
class ExceptionTranslator
{
public:
    explicit ExceptionTranslator(std::string entry) : mEntry(std::move(entry)) {}
    // Declared noreturn: control never comes back to the macro's catch block, so that block needs
    // no throw of its own.
    [[noreturn]] void translate(const std::exception& e) const;
    void translateRuntimeError(const std::exception& e) const;
    void translateLogicError(const std::exception& e) const;
    void translateBadError(const std::exception& e) const;

private:
    std::string mEntry;
};

} // namespace Orvesta::Utilities::Exceptions

// The guard around a function body. Thread cancellation's forced unwind passes
// untouched: swallowing it would abort the process.
#define TW_BOUNDARY_BEGIN try {
// Handler order matters. Family members are also std::exception, so they must be caught first:
// they get one more entry and leave through throw;, which keeps their dynamic type. Plain standard
// exceptions are then translated. The forced unwind is not a std::exception, so it needs its own
// handler ahead of catch (...). Any other thrown value becomes a RuntimeException.
#define TW_BOUNDARY_END                                                                                      \
    }                                                                                                        \
    catch (::Orvesta::Utilities::Exceptions::TraceableException & twBoundaryTraceable)                       \
    {                                                                                                        \
        twBoundaryTraceable.AddStackTraceEntry(TW_STACK_TRACE_ENTRY());                                      \
        throw;                                                                                               \
    }                                                                                                        \
    catch (const std::exception& twBoundaryStd)                                                              \
    {                                                                                                        \
        ::Orvesta::Utilities::Exceptions::ExceptionTranslator(TW_STACK_TRACE_ENTRY())                        \
            .translate(twBoundaryStd);                                                                       \
    }                                                                                                        \
    catch (abi::__forced_unwind&)                                                                            \
    {                                                                                                        \
        throw;                                                                                               \
    }                                                                                                        \
    catch (...)                                                                                              \
    {                                                                                                        \
        throw ::Orvesta::Utilities::Exceptions::RuntimeException("unkown exception caught",                  \
                                                                 TW_STACK_TRACE_ENTRY());                    \
    }
