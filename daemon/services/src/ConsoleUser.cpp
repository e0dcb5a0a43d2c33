/*
 * Finds the user who has the console and builds the identity and environment a program started for
 * that user receives. Either logind's active session on one seat or a user named in the settings
 * supplies the user, and copyConsoleUser wraps each source's lookUp with a final refusal of root
 * and a reason when there is none. Password entries are read with the reentrant getpw*_r calls.
 * MakeSessionEnvironment starts from a fixed base and adds runtime-folder, bus and display
 * variables only when what they point at belongs to that user.
 */
#include "QuenraDevice/ConsoleUser.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <systemd/sd-login.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace QuenraDevice {

namespace {

// Only this seat's active session counts as the console; other seats are never asked.
constexpr const char* kSeat = "seat0";
// The search path every program started with this environment gets, whatever the user's shell or
// the daemon's own PATH.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Takes ownership of a string sd-login allocated.
std::string takeString(char* text)
{
    // A null from sd-login becomes the empty string; freeing null does nothing.
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// Fields are written even when this answers false: an entry without a name counts as no user.
bool fillFromPasswd(const passwd& entry, ConsoleUser& user)
{
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.name = entry.pw_name ? entry.pw_name : "";
    user.home = entry.pw_dir ? entry.pw_dir : "";
    user.shell = entry.pw_shell ? entry.pw_shell : "";
    return !user.name.empty();
}

// getpw*_r with a buffer that grows on ERANGE: entries with long fields exist.
template <typename Lookup> bool lookUpPasswd(Lookup lookup, ConsoleUser& user)
{
    // sysconf answers -1 when the system gives no hint; the buffer then starts at 1024 bytes.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int result = lookup(&entry, buffer.data(), buffer.size(), &found);
        // Doubling stops at 1 MiB: from 1024 bytes, ten doublings reach 1048576, and an ERANGE at
        // that size ends the lookup as failed.
        if (result == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Zero with a null `found` means no such user, answered false like an error.
        return result == 0 && found && fillFromPasswd(entry, user);
    }
}

// True for a socket at `path` owned by `uid`: only the user's own session bus or
// display socket is handed to a program started as that user.
bool isSocketOwnedBy(const std::string& path, uid_t uid)
{
    struct stat info
    {
    };
    // lstat does not follow a symlink, so a link to another user's socket is not taken as this
    // user's.
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == uid;
}

bool isDirectoryOwnedBy(const std::string& path, uid_t uid)
{
    struct stat info
    {
    };
    // As with sockets, lstat keeps a symlink to someone else's folder from passing.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid;
}

// The lowest-numbered "wayland-N" socket of the runtime folder: logind does not say
// which display a Wayland session serves, its compositor announces it there.
std::string findWaylandDisplay(const std::string& runtimeDir, uid_t uid)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(runtimeDir.c_str()), closedir);
    if (!dir)
        return std::string();
    std::string best;
    long bestNumber = -1;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        // Eight is the length of "wayland-".
        if (std::strncmp(name, "wayland-", 8) != 0)
            continue;
        char* end = nullptr;
        const long number = std::strtol(name + 8, &end, 10);
        // Only a wholly decimal suffix counts: "wayland-0.lock" stops at '.', and a bare
        // "wayland-" parses nothing.
        if (end == name + 8 || *end != '\0' || number < 0)
            continue;
        // The winner does not depend on readdir's order: with wayland-1 and wayland-0 both owned
        // by the user, wayland-0 is kept; ownership is checked only for a lower candidate.
        if ((bestNumber < 0 || number < bestNumber) && isSocketOwnedBy(runtimeDir + "/" + name, uid)) {
            best = name;
            bestNumber = number;
        }
    }
    return best;
}

} // namespace

// The root check here covers every source, the named and fake ones included, which do not check it
// themselves.
std::optional<ConsoleUser> ConsoleUserSource::copyConsoleUser(std::string* whyNone) const
{
    std::string reason;
    std::optional<ConsoleUser> user = lookUp(reason);
    if (user && user->uid == 0) {
        // A program started "as the console user" must never gain root through it.
        reason = "the console user is root";
        user.reset();
    }
    if (!user) {
        if (reason.empty())
            reason = "no console user";
        QNLogDebug("[ConsoleUser] - no console user: %s\n", reason.c_str());
        if (whyNone)
            *whyNone = reason;
    }
    return user;
}

std::unique_ptr<ConsoleUserSource> ConsoleUserSource::CreateDefault()
{
    // A configured name replaces logind altogether; that source's environment carries no session
    // variables.
    const std::string named = Settings::Get().consoleUser();
    if (!named.empty())
        return std::make_unique<NamedConsoleUserSource>(named);
    return std::make_unique<LogindConsoleUserSource>();
}

bool LookUpUserByName(const std::string& name, ConsoleUser& user)
{
    if (name.empty())
        return false;
    return lookUpPasswd(
        [&name](passwd* entry, char* buffer, size_t size, passwd** found) {
            return getpwnam_r(name.c_str(), entry, buffer, size, found);
        },
        user);
}

bool LookUpUserById(uid_t uid, ConsoleUser& user)
{
    return lookUpPasswd([uid](passwd* entry, char* buffer, size_t size,
                              passwd** found) { return getpwuid_r(uid, entry, buffer, size, found); },
                        user);
}

std::vector<std::string> MakeSessionEnvironment(const ConsoleUser& user, const LoginSession* session,
                                                const std::string& runtimeRoot)
{
    // These five are always present; SHELL falls back to /bin/sh when the entry has none.
    std::vector<std::string> environment = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
        std::string("PATH=") + kDefaultPath,
    };
    // With a root of "/run/user" and uid 1000 this is "/run/user/1000".
    const std::string runtimeDir = runtimeRoot + "/" + std::to_string(user.uid);
    // Without a folder the user owns, neither XDG_RUNTIME_DIR, the session bus nor WAYLAND_DISPLAY
    // is set.
    const bool hasRuntimeDir = isDirectoryOwnedBy(runtimeDir, user.uid);
    if (hasRuntimeDir) {
        environment.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
        if (isSocketOwnedBy(runtimeDir + "/bus", user.uid))
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus");
    }
    if (session) {
        if (!session->type.empty())
            environment.push_back("XDG_SESSION_TYPE=" + session->type);
        if (!session->id.empty())
            environment.push_back("XDG_SESSION_ID=" + session->id);
        if (!session->display.empty())
            environment.push_back("DISPLAY=" + session->display);
        if (session->type == "wayland" && hasRuntimeDir) {
            const std::string wayland = findWaylandDisplay(runtimeDir, user.uid);
            if (!wayland.empty())
                environment.push_back("WAYLAND_DISPLAY=" + wayland);
        }
    }
    return environment;
}

std::optional<LoginSession> SdLoginSessions::activeSession(const std::string& seat,
                                                           std::string& whyNone) const
{
    char* sessionId = nullptr;
    uid_t uid = 0;
    // A negative result is a negated errno, hence strerror(-result).
    int result = sd_seat_get_active(seat.c_str(), &sessionId, &uid);
    if (result < 0) {
        whyNone = "no active session on " + seat + " (" + std::strerror(-result) + ")";
        return std::nullopt;
    }
    LoginSession session;
    session.id = takeString(sessionId);
    session.uid = uid;
    char* text = nullptr;
    // A failed query leaves its field empty; an empty class then fails the "user" check in lookUp.
    if (sd_session_get_class(session.id.c_str(), &text) >= 0)
        session.sessionClass = takeString(text);
    text = nullptr;
    if (sd_session_get_type(session.id.c_str(), &text) >= 0)
        session.type = takeString(text);
    text = nullptr;
    if (sd_session_get_display(session.id.c_str(), &text) >= 0)
        session.display = takeString(text);
    return session;
}

LogindConsoleUserSource::LogindConsoleUserSource(std::unique_ptr<LoginSessions> sessions,
                                                 std::string runtimeRoot)
    : mSessions(std::move(sessions)), mRuntimeRoot(std::move(runtimeRoot))
{
}

std::optional<ConsoleUser> LogindConsoleUserSource::lookUp(std::string& whyNone) const
{
    const std::optional<LoginSession> session = mSessions->activeSession(kSeat, whyNone);
    if (!session)
        return std::nullopt;
    // A greeter or lock screen has the seat, but nobody is logged in at it.
    if (session->sessionClass != "user") {
        whyNone = "the active session " + session->id + " is of class \"" + session->sessionClass + "\"";
        return std::nullopt;
    }
    // Also refused here, so the reason names root before the password lookup runs.
    if (session->uid == 0) {
        whyNone = "the console user is root";
        return std::nullopt;
    }
    ConsoleUser user;
    if (!LookUpUserById(session->uid, user)) {
        whyNone =
            "uid " + std::to_string(session->uid) + " of session " + session->id + " is not a known user";
        return std::nullopt;
    }
    // The pointer into the optional is used only during this call.
    user.environment = MakeSessionEnvironment(user, &*session, mRuntimeRoot);
    return user;
}

NamedConsoleUserSource::NamedConsoleUserSource(std::string name, std::string runtimeRoot)
    : mName(std::move(name)), mRuntimeRoot(std::move(runtimeRoot))
{
}

// No session here, so no XDG_SESSION_*, DISPLAY or WAYLAND_DISPLAY; the user must exist in the
// password database.
std::optional<ConsoleUser> NamedConsoleUserSource::lookUp(std::string& whyNone) const
{
    ConsoleUser user;
    if (!LookUpUserByName(mName, user)) {
        whyNone = "QND_CONSOLE_USER names no known user: \"" + mName + "\"";
        return std::nullopt;
    }
    user.environment = MakeSessionEnvironment(user, nullptr, mRuntimeRoot);
    return user;
}

std::optional<ConsoleUser> FakeConsoleUserSource::lookUp(std::string& whyNone) const
{
    // The stored user is answered as is; copyConsoleUser still turns away a root one.
    if (!mUser)
        whyNone = "no console user";
    return mUser;
}

} // namespace QuenraDevice
