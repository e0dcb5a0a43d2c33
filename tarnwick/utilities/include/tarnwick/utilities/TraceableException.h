#pragma once

// The root of the SDK's exception family: every exception carries the list of
// stack-trace entries it gathered on its way up (raising site first, then one
// per guarded function boundary it passed).

#include <exception>
#include <list>
#include <ostream>
#include <string>

namespace Orvesta::Utilities::Exceptions {

// An underlying exception's record. Nothing attaches one today; it only prints.
class Cause : public std::exception
{
public:
    Cause() = default;
    Cause(std::string typeName, std::list<std::string> entries, std::string message);
    ~Cause() override = default;
    const char* what() const noexcept override { return mMessage.c_str(); }
    std::ostream& print_stack_trace(std::ostream& stream) const;

private:
    std::string mTypeName;
    std::list<std::string> mEntries;
    std::string mMessage;
};

class TraceableException
{
public:
    explicit TraceableException(const std::string& entry);
    virtual ~TraceableException() = default;
    virtual const char* what() const noexcept = 0;

    std::ostream& print_stack_trace(std::ostream& stream) const;
    void AddStackTraceEntry(const std::string& entry) { mStackTrace.push_back(entry); }
    const std::list<std::string>& GetStackTrace() const { return mStackTrace; }

    static bool use_implicite_stack_trace() { return mUseImpliciteStackTrace; }

private:
    static bool mUseImpliciteStackTrace;

    std::list<std::string> mStackTrace;
    Cause mCause;
    bool mNoCause = true;
};

class TraceableExceptionAdapter : public TraceableException
{
public:
    using TraceableException::TraceableException;
    virtual const char* TraceableWhat() const = 0;
};

// "Name(): /src/File.cpp:42" for the raising site or boundary.
std::string MakeStackTraceEntry(const std::string& function, const std::string& file, unsigned line);

} // namespace Orvesta::Utilities::Exceptions

#define TW_STACK_TRACE_ENTRY()                                                                               \
    ::Orvesta::Utilities::Exceptions::MakeStackTraceEntry(__PRETTY_FUNCTION__, __FILE__, __LINE__)
