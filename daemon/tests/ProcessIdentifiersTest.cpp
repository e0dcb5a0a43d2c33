#include "ProcessIdentifiers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::int64_t kRoot = 0;
constexpr std::int64_t kOther = 12345;
constexpr std::size_t kBound = ProcessIdentifiers::kMaxRememberedPerUser;

// Fills `user`'s memory past its bound with identifiers of process `pid`.
void Flood(ProcessIdentifiers& identifiers, std::int64_t user, int pid, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(
            identifiers.claim("made-up-" + std::to_string(pid) + "-" + std::to_string(i), user, pid, 9));
}

} // namespace

// Who may announce an identifier that process 100 (root, started at 5) announced first, after
// which flood.
TEST(ProcessIdentifiers, AnIdentifierIsForgottenOnlyByItsOwnUsersFlood)
{
    struct Case
    {
        const char* name;
        std::int64_t floodingUser; // whose process 200 announces more than one user's bound
        std::size_t flood;
        int claimant;
        unsigned long long started;
        bool taken;
    };
    const Case cases[] = {
        {"the same process again", kRoot, 0, 100, 5, true},
        {"a later process with its pid", kRoot, 0, 100, 6, false},
        {"another process", kRoot, 0, 300, 5, false},
        {"another process, after another user's flood", kOther, kBound + 10, 300, 5, false},
        {"a later process with its pid, after another user's flood", kOther, 2 * kBound, 100, 6, false},
        {"another process, after its own user's flood", kRoot, kBound, 300, 5, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ProcessIdentifiers identifiers;
        ASSERT_TRUE(identifiers.claim("asker", kRoot, 100, 5));
        Flood(identifiers, test.floodingUser, 200, test.flood);
        EXPECT_EQ(identifiers.claim("asker", kOther, test.claimant, test.started), test.taken);
    }
}
