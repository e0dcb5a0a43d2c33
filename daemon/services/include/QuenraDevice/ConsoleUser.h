#pragma once

// The console user: the person at the machine's own screen and keyboard. Plug-in
// processes and the notifier run as this user, never as root. The answer is resolved
// in the calling process (before any fork), so a child only has to apply it.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuenraDevice {

struct ConsoleUser
{
    uid_t uid = 0;
    gid_t gid = 0;    // the user's primary group
    std::string name; // login name, for initgroups()
    std::string home;
    std::string shell;
    // "NAME=value" entries a program started for this user needs: HOME, USER, LOGNAME,
    // SHELL, PATH and, where the session has them, XDG_RUNTIME_DIR,
    // DBUS_SESSION_BUS_ADDRESS, DISPLAY, WAYLAND_DISPLAY, XDG_SESSION_TYPE.
    std::vector<std::string> environment;
};

// Where the console user comes from. copyConsoleUser() never answers root: a session
// of uid 0 is reported as no console user, whatever the source says.
class ConsoleUserSource
{
public:
    virtual ~ConsoleUserSource() = default;

    // The console user, or nothing; `whyNone` (optional) then says why.
    std::optional<ConsoleUser> copyConsoleUser(std::string* whyNone = nullptr) const;

    // The process's source: the user the setting QND_CONSOLE_USER names, when set
    // (machines without logind, such as CI), else logind's seat0.
    static std::unique_ptr<ConsoleUserSource> CreateDefault();

protected:
    virtual std::optional<ConsoleUser> lookUp(std::string& whyNone) const = 0;
};

// What logind says about the active session of a seat.
struct LoginSession
{
    std::string id;
    uid_t uid = 0;
    std::string sessionClass; // "user", "greeter", "lock-screen", ...
    std::string type;         // "x11", "wayland", "tty", ...
    std::string display;      // the X11 display, when the session has one
};

class LoginSessions
{
public:
    virtual ~LoginSessions() = default;
    // The active session of `seat`, or nothing (no logind, no session, nobody active).
    virtual std::optional<LoginSession> activeSession(const std::string& seat,
                                                      std::string& whyNone) const = 0;
};

// logind through sd-login.
class SdLoginSessions : public LoginSessions
{
public:
    std::optional<LoginSession> activeSession(const std::string& seat, std::string& whyNone) const override;
};

// The user of the active "user"-class session on seat0.
class LogindConsoleUserSource : public ConsoleUserSource
{
public:
    // `runtimeRoot` holds the users' runtime folders (/run/user/<uid>).
    explicit LogindConsoleUserSource(
        std::unique_ptr<LoginSessions> sessions = std::make_unique<SdLoginSessions>(),
        std::string runtimeRoot = "/run/user");

protected:
    std::optional<ConsoleUser> lookUp(std::string& whyNone) const override;

private:
    std::unique_ptr<LoginSessions> mSessions;
    std::string mRuntimeRoot;
};

// A user named by login name (the QND_CONSOLE_USER setting).
class NamedConsoleUserSource : public ConsoleUserSource
{
public:
    explicit NamedConsoleUserSource(std::string name, std::string runtimeRoot = "/run/user");

protected:
    std::optional<ConsoleUser> lookUp(std::string& whyNone) const override;

private:
    std::string mName;
    std::string mRuntimeRoot;
};

// For tests: answers whatever was set last (nothing at first).
class FakeConsoleUserSource : public ConsoleUserSource
{
public:
    void setUser(std::optional<ConsoleUser> user) { mUser = std::move(user); }

protected:
    std::optional<ConsoleUser> lookUp(std::string& whyNone) const override;

private:
    std::optional<ConsoleUser> mUser;
};

// Fills uid, gid, name, home and shell from the password database (getpwnam_r /
// getpwuid_r); false when there is no such user.
bool LookUpUserByName(const std::string& name, ConsoleUser& user);
bool LookUpUserById(uid_t uid, ConsoleUser& user);

// The environment a program started for `user` in `session` (none: no graphical
// session known) needs. Runtime folder entries are set only where they exist and
// belong to the user.
std::vector<std::string> MakeSessionEnvironment(const ConsoleUser& user, const LoginSession* session,
                                                const std::string& runtimeRoot);

} // namespace QuenraDevice
