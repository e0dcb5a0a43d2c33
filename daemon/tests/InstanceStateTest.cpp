#include "InstanceState.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using qndd::InstanceState;
using qndd::InstanceStateMayChange;
using qndd::InstanceStateName;

namespace {

constexpr InstanceState kAll[] = {
    InstanceState::Proxy,    InstanceState::Settling,    InstanceState::LockPoll,
    InstanceState::Verify,   InstanceState::ConnectWait, InstanceState::Ready,
    InstanceState::Stopping, InstanceState::Ending,      InstanceState::AttachFailed,
    InstanceState::Lost,     InstanceState::Closed,      InstanceState::PreviousWait,
};

// The first cell of each row of the architecture's table of instance states.
std::set<std::string> DocumentedStates()
{
    std::ifstream file(QND_ARCHITECTURE_DOC);
    std::stringstream text;
    text << file.rdbuf();
    const std::string whole = text.str();
    std::set<std::string> states;
    std::size_t at = whole.find("| state | entered by | a command | left by |");
    if (at == std::string::npos)
        return states;
    at = whole.find('\n', whole.find('\n', at) + 1) + 1; // past the heading and its rule
    while (at < whole.size() && whole[at] == '|') {
        const std::size_t end = whole.find('|', at + 1);
        std::string cell = whole.substr(at + 1, end - at - 1);
        cell = cell.substr(cell.find_first_not_of(' '));
        cell = cell.substr(0, cell.find(" (")); // "proxy (no process)"
        cell = cell.substr(0, cell.find_last_not_of(' ') + 1);
        states.insert(cell);
        at = whole.find('\n', at) + 1;
    }
    return states;
}

} // namespace

TEST(InstanceStateTest, TheArchitectureTableNamesEveryStateAndNoOther)
{
    std::set<std::string> named;
    for (InstanceState state : kAll)
        named.insert(InstanceStateName(state));
    EXPECT_EQ(DocumentedStates(), named);
}

TEST(InstanceStateTest, OnlyTheTablesChangesAreAllowed)
{
    struct Change
    {
        InstanceState from;
        InstanceState to;
        bool allowed;
    };
    using S = InstanceState;
    const Change cases[] = {
        // A launch through to a plug-in that takes commands, and its two ways to end.
        {S::Proxy, S::Settling, true},
        {S::Settling, S::LockPoll, true},
        {S::LockPoll, S::Verify, true},
        {S::Verify, S::ConnectWait, true},
        {S::ConnectWait, S::Ready, true},
        {S::Verify, S::Ready, true},
        {S::Verify, S::Proxy, true},
        {S::ConnectWait, S::Proxy, true},
        {S::Ready, S::Stopping, true},
        {S::Stopping, S::Proxy, true},
        {S::Ready, S::Ending, true},
        {S::Stopping, S::Ending, true},
        {S::Ending, S::Lost, true},
        {S::Ready, S::Lost, true},
        {S::Ready, S::AttachFailed, true},
        {S::AttachFailed, S::Proxy, true},
        {S::AttachFailed, S::Ending, true},
        {S::Settling, S::Closed, true},
        {S::Lost, S::Closed, true},
        // A launch that waits for the instrument's previous plug-in forks once it has let go.
        {S::Proxy, S::PreviousWait, true},
        {S::PreviousWait, S::Settling, true},
        {S::PreviousWait, S::Proxy, true},
        {S::PreviousWait, S::Ready, false},
        // No skipped launch step, no way back into a launch, no lost plug-in revived.
        {S::Proxy, S::Ready, false},
        {S::Settling, S::Verify, false},
        {S::Ready, S::Settling, false},
        {S::Ready, S::ConnectWait, false},
        {S::Stopping, S::Ready, false},
        {S::Stopping, S::AttachFailed, false},
        {S::Ending, S::Proxy, false},
        {S::ConnectWait, S::AttachFailed, false},
        {S::Lost, S::Proxy, false},
        {S::Closed, S::Proxy, false},
        {S::Ready, S::Ready, false},
    };
    for (const Change& change : cases)
        EXPECT_EQ(InstanceStateMayChange(change.from, change.to), change.allowed)
            << InstanceStateName(change.from) << " -> " << InstanceStateName(change.to);
}
