/*
 * Formats and prints stack-trace entries: each exception starts with its constructor's entry,
 * boundaries append theirs, and print_stack_trace writes the non-empty ones, each after a tab,
 * then the cause when one is set.
 */
#include "tarnwick/utilities/TraceableException.h"

namespace Orvesta::Utilities::Exceptions {

bool TraceableException::mUseImpliciteStackTrace = false;

Cause::Cause(std::string typeName, std::list<std::string> entries, std::string message)
    : mTypeName(std::move(typeName)), mEntries(std::move(entries)), mMessage(std::move(message))
{
}

std::ostream& Cause::print_stack_trace(std::ostream& stream) const
{
    stream << "\ncaused by: " << mTypeName << ": " << mMessage << "\n";
    for (const auto& entry : mEntries)
        if (!entry.empty())
            stream << "\t" << entry << "\n";
    return stream;
}

TraceableException::TraceableException(const std::string& entry)
{
    mStackTrace.push_back(entry);
}

std::ostream& TraceableException::print_stack_trace(std::ostream& stream) const
{
    // first is cleared by the first entry even when it is empty, so for entries "" and "B" the
    // output begins with a newline before the tab.
    bool first = true;
    for (const auto& entry : mStackTrace) {
        if (!entry.empty())
            stream << (first ? "\t" : "\n\t") << entry;
        first = false;
    }
    if (!mNoCause)
        mCause.print_stack_trace(stream);
    return stream;
}

std::string MakeStackTraceEntry(const std::string& function, const std::string& file, unsigned line)
{
    // The name runs from the last blank before the first '(' up to it, so "int f(int)" gives "f";
    // without '(' the whole text is kept. The file is cut at its last "/src/":
    // "/a/b/src/x/src/y.cpp" gives "/src/y.cpp".
    std::string name = function;
    const auto paren = function.find('(');
    if (paren != std::string::npos) {
        const auto blank = function.rfind(' ', paren);
        const auto start = blank == std::string::npos ? 0 : blank + 1;
        name = function.substr(start, paren - start);
    }
    std::string where = file;
    if (file.size() >= 5) {
        const auto src = file.rfind("/src/");
        if (src != std::string::npos)
            where = file.substr(src);
    }
    return name + "(): " + where + ":" + std::to_string(line);
}

} // namespace Orvesta::Utilities::Exceptions
