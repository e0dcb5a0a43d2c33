/*
 * Tests how the console user is chosen and refused. The user can be named by a setting and looked
 * up in the password database, taken from logind's active session on seat0 through a scripted
 * LoginSessions, or set on a fake; every path turns root away with a fixed reason string.
 * Environments are checked as "NAME=value" strings. A temporary folder of real Unix sockets shows
 * which session variables MakeSessionEnvironment passes on. The tests that use the "nobody"
 * account fail, rather than skip, on a machine without it.
 */
#include "QuenraDevice/ConsoleUser.h"
#include "QuenraDevice/Settings.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

using namespace QuenraDevice;
using QuenraDeviceTest::TempFolder;

namespace {

// Matches a whole entry exactly, so "USER=nobody" does not match an entry such as "USER=nobody2".
bool hasEntry(const std::vector<std::string>& environment, const std::string& entry)
{
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
}

bool hasName(const std::vector<std::string>& environment, const std::string& name)
{
    // rfind at position 0 is a prefix test, and the appended "=" keeps a name from matching a
    // longer one: "PATH" does not match "PATHX=1".
    return std::any_of(environment.begin(), environment.end(),
                       [&name](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
}

// Leaves a socket file at path with nothing listening, which is enough for code that checks the
// file type; bind fails if anything already exists at path.
void makeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict less-than leaves room for the terminating zero: copy writes none, and the zeroed
    // address{} supplies it.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // failed bind.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    close(fd);
}

// Scripted logind answers.
class FakeLoginSessions : public LoginSessions
{
public:
    explicit FakeLoginSessions(std::optional<LoginSession> session) : mSession(std::move(session)) {}
    std::optional<LoginSession> activeSession(const std::string& seat, std::string& whyNone) const override
    {
        EXPECT_EQ(seat, "seat0");
        // The reason is written only when no session is scripted, in the same wording the logind
        // test expects for that case.
        if (!mSession)
            whyNone = "no active session on seat0";
        return mSession;
    }

private:
    std::optional<LoginSession> mSession;
};

ConsoleUser nobody()
{
    ConsoleUser user;
    // Uses EXPECT because the function returns a value; if the lookup fails, the test goes on with
    // a default ConsoleUser.
    EXPECT_TRUE(LookUpUserByName("nobody", user)) << "this machine has no user \"nobody\"";
    return user;
}

} // namespace

TEST(ConsoleUser, NamedUserComesFromThePasswordDatabaseAndRootIsRefused)
{
    const ConsoleUser expected = nobody();
    // The account must not be uid 0, since every source refuses root.
    ASSERT_NE(expected.uid, 0u);

    const std::optional<ConsoleUser> user = NamedConsoleUserSource("nobody").copyConsoleUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, expected.uid);
    EXPECT_EQ(user->gid, expected.gid);
    EXPECT_EQ(user->name, "nobody");
    EXPECT_TRUE(hasEntry(user->environment, "USER=nobody"));
    EXPECT_TRUE(hasEntry(user->environment, "LOGNAME=nobody"));
    EXPECT_TRUE(hasEntry(user->environment, "HOME=" + expected.home));
    EXPECT_TRUE(hasName(user->environment, "PATH"));
    // Nothing of a graphical session is made up for a user named by setting alone.
    EXPECT_FALSE(hasName(user->environment, "DISPLAY"));

    // Each refused name maps to its exact reason; the empty name gets the same "no known user"
    // wording with empty quotes.
    const std::map<std::string, std::string> refused = {
        {"root", "the console user is root"},
        {"no-such-user-qnd", "QND_CONSOLE_USER names no known user: \"no-such-user-qnd\""},
        {"", "QND_CONSOLE_USER names no known user: \"\""},
    };
    for (const auto& [name, reason] : refused) {
        std::string whyNone;
        EXPECT_FALSE(NamedConsoleUserSource(name).copyConsoleUser(&whyNone)) << name;
        EXPECT_EQ(whyNone, reason) << name;
    }
}

TEST(ConsoleUser, DefaultSourceFollowsTheSetting)
{
    // The config path points nowhere, so only QND_CONSOLE_USER decides; each setenv needs
    // Settings::Reload before CreateDefault sees it.
    setenv("QND_CONFIG", "/nonexistent/qnd.conf", 1);
    setenv("QND_CONSOLE_USER", "nobody", 1);
    Settings::Reload();
    std::optional<ConsoleUser> user = ConsoleUserSource::CreateDefault()->copyConsoleUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "nobody");

    setenv("QND_CONSOLE_USER", "root", 1);
    Settings::Reload();
    EXPECT_FALSE(ConsoleUserSource::CreateDefault()->copyConsoleUser());

    // Unset: logind decides; whatever it says, never root and never a failure.
    unsetenv("QND_CONSOLE_USER");
    Settings::Reload();
    std::string whyNone;
    user = ConsoleUserSource::CreateDefault()->copyConsoleUser(&whyNone);
    // Here the result depends on the machine, so only the two outcomes the source allows are
    // checked.
    if (user)
        EXPECT_NE(user->uid, 0u);
    else
        EXPECT_FALSE(whyNone.empty());
}

TEST(ConsoleUser, LogindAnswerIsTheActiveUserSessionOfSeat0)
{
    const ConsoleUser expected = nobody();
    // Fields by position are session id, uid, class, type and display, as the reasons below quote
    // the id and class.
    LoginSession x11{"c2", expected.uid, "user", "x11", ":0"};
    LoginSession greeter{"c1", expected.uid, "greeter", "x11", ":0"};
    LoginSession rootSession{"3", 0, "user", "tty", ""};
    // A uid the test expects no account to have; the reason names both the uid and the session id.
    LoginSession unknownUid{"4", 4000000001u, "user", "tty", ""};

    struct Case
    {
        const char* what;
        std::optional<LoginSession> session;
        bool found;
        std::string reason;
    };
    const Case cases[] = {
        {"no session", std::nullopt, false, "no active session on seat0"},
        {"greeter", greeter, false, "the active session c1 is of class \"greeter\""},
        {"root", rootSession, false, "the console user is root"},
        {"unknown uid", unknownUid, false, "uid 4000000001 of session 4 is not a known user"},
        {"user", x11, true, ""},
    };
    for (const Case& c : cases) {
        // A runtime root that does not exist, so no XDG_RUNTIME_DIR is expected below.
        LogindConsoleUserSource source(std::make_unique<FakeLoginSessions>(c.session), "/nonexistent");
        std::string whyNone;
        const std::optional<ConsoleUser> user = source.copyConsoleUser(&whyNone);
        EXPECT_EQ(user.has_value(), c.found) << c.what;
        EXPECT_EQ(whyNone, c.reason) << c.what;
        if (user) {
            EXPECT_EQ(user->uid, expected.uid);
            EXPECT_EQ(user->name, "nobody");
            EXPECT_TRUE(hasEntry(user->environment, "DISPLAY=:0"));
            EXPECT_TRUE(hasEntry(user->environment, "XDG_SESSION_TYPE=x11"));
            EXPECT_TRUE(hasEntry(user->environment, "XDG_SESSION_ID=c2"));
            EXPECT_FALSE(hasName(user->environment, "XDG_RUNTIME_DIR"));
        }
    }
}

TEST(ConsoleUser, SessionEnvironmentPointsIntoTheUsersRuntimeFolder)
{
    TempFolder root;
    ASSERT_FALSE(root.path().empty());
    ConsoleUser user;
    ASSERT_TRUE(LookUpUserById(getuid(), user));
    // The runtime folder is laid out as root/uid, the shape MakeSessionEnvironment is expected to
    // look for.
    const std::string runtime = root.path() + "/" + std::to_string(user.uid);
    ASSERT_TRUE(std::filesystem::create_directory(runtime));
    makeSocket(runtime + "/bus");
    makeSocket(runtime + "/wayland-1");
    // With both wayland-1 and wayland-0 present and only wayland-0 given a .lock file, the
    // expected WAYLAND_DISPLAY below is wayland-0.
    makeSocket(runtime + "/wayland-0");
    {
        // A temporary ofstream creates an empty file and closes it at once.
        std::ofstream(runtime + "/wayland-0.lock");
    }

    LoginSession wayland{"5", user.uid, "user", "wayland", ""};
    std::vector<std::string> environment = MakeSessionEnvironment(user, &wayland, root.path());
    EXPECT_TRUE(hasEntry(environment, "XDG_RUNTIME_DIR=" + runtime));
    EXPECT_TRUE(hasEntry(environment, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"));
    EXPECT_TRUE(hasEntry(environment, "WAYLAND_DISPLAY=wayland-0"));
    // A wayland session with an empty display yields no DISPLAY.
    EXPECT_FALSE(hasName(environment, "DISPLAY"));

    // A session bus that is not a socket is not handed on.
    std::filesystem::remove(runtime + "/bus");
    {
        std::ofstream(runtime + "/bus");
    }
    // Without a session, no WAYLAND_DISPLAY is given even though the sockets remain;
    // XDG_RUNTIME_DIR still comes from the folder alone.
    environment = MakeSessionEnvironment(user, nullptr, root.path());
    EXPECT_TRUE(hasEntry(environment, "XDG_RUNTIME_DIR=" + runtime));
    EXPECT_FALSE(hasName(environment, "DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_FALSE(hasName(environment, "WAYLAND_DISPLAY"));
}

TEST(ConsoleUser, FakeAnswersWhatWasSetButNeverRoot)
{
    FakeConsoleUserSource fake;
    std::string whyNone;
    EXPECT_FALSE(fake.copyConsoleUser(&whyNone));
    EXPECT_EQ(whyNone, "no console user");

    ConsoleUser root;
    // Only the name is set, and that is enough for the refusal.
    root.name = "root";
    fake.setUser(root);
    EXPECT_FALSE(fake.copyConsoleUser(&whyNone));
    EXPECT_EQ(whyNone, "the console user is root");

    ConsoleUser someone;
    someone.uid = 1000;
    someone.gid = 1000;
    someone.name = "someone";
    fake.setUser(someone);
    const std::optional<ConsoleUser> user = fake.copyConsoleUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, 1000u);
    EXPECT_EQ(user->name, "someone");
}
