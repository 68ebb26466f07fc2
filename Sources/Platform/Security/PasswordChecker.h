#pragma once
// Password checks asked of a small process of their own instead of the
// Host. PAM's modules fork helpers from the process that asks (pam_unix its
// unix_chkpwd), and a fork of the grown Host copies the page tables of
// gigabytes while the kernel holds the page faults of all its other
// threads, and glibc their stdio opens: with a few checks at once the Host
// would almost always be forking, and the streams of the Viewers in would
// stall. The checker is forked once, while the Host is still small and has
// one thread; for each check it forks a child of its own few megabytes,
// which runs PAM and answers the Host over a socket of that check alone:
// checks run side by side, and one's fail delay holds no other.
//
// The password travels only over that socket, never on a command line, in
// an environment or a log. The checker ends with the Host: at the end of
// its socket, or by the kernel's signal when the Host is gone. A checker
// that is gone, or a check that does not answer within the time limit, is
// unavailable; nothing waits without end.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "Platform/Foundation/Result.h"
#include "Platform/Security/Directory.h"

namespace platform {

class PasswordChecker {
public:
    // Long enough for a fail delay and a directory service that is slow to
    // answer, well inside the time a connection has to log in.
    static constexpr double defaultTimeLimitSeconds = 15;
    // Checks the checker runs at once, those the Host gave up on included;
    // one past it is answered unavailable at once.
    static constexpr size_t maxChecksAtOnce = 64;

    // Starts the process. Call it while this process has one thread: the
    // fork copies only the calling one, and what another thread held locked
    // would stay locked in the checker.
    static Result<std::shared_ptr<PasswordChecker>> start(double timeLimitSeconds = defaultTimeLimitSeconds);
    // The Host's own checker, started once before any thread; the directory
    // asks it from then on.
    static Status startForHost();
    static std::shared_ptr<PasswordChecker> forHost();

    // Ends the checker (it sees the end of its socket) and reaps it.
    ~PasswordChecker();
    PasswordChecker(const PasswordChecker&) = delete;
    PasswordChecker& operator=(const PasswordChecker&) = delete;

    // One check through PAM `service`, from the configuration folder
    // `confDir` (empty: the system's). Blocks the caller for at most the
    // time limit. Safe from several threads at once.
    CredentialCheck verify(const std::string& service, const std::string& confDir, const std::string& user,
                           const std::string& password);

    pid_t processIdentifier() const { return pid_; }

private:
    PasswordChecker(int control, pid_t pid, double timeLimitSeconds)
        : control_(control), pid_(pid), timeLimitSeconds_(timeLimitSeconds) {}

    // Each check's socket is handed over on this one.
    const int control_;
    const pid_t pid_;
    const double timeLimitSeconds_;
    std::atomic<bool> goneReported_{false};
};

}  // namespace platform
