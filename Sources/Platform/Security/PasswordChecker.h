#pragma once
// Password checks asked of a small process of their own instead of the
// Host. PAM's modules fork helpers from the process that asks (pam_unix its
// unix_chkpwd), and a fork of the grown Host copies the page tables of
// gigabytes while the kernel holds the page faults of all its other
// threads, and glibc their stdio opens: with a few checks at once the Host
// would almost always be forking, and the streams of the Viewers in would
// stall. The checker is this program's own executable run again with the
// checker's argument (a spawn, which shares the Host's memory until the
// exec instead of copying it, and takes none of its locks along); for each
// check it forks a child of its own few megabytes, which runs PAM and
// answers the Host over a socket of that check alone: checks run side by
// side, and one's fail delay holds no other.
//
// The password travels only over that socket, never on a command line, in
// an environment or a log. The checker ends at the end of its socket, which
// the kernel closes however the Host ends. A checker found gone is started
// again, at once and then at most once a restart interval, so one that dies
// as it starts is not spawned in a loop; a check that finds it gone in the
// meantime, or that does not answer within the time limit, is unavailable;
// nothing waits without end.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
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
    static constexpr double defaultRestartIntervalSeconds = 5;

    // The first thing main does in every program that starts a checker:
    // when this run is a checker, it serves checks and never returns.
    static void serveIfAsked(int argc, char** argv);

    // Starts the process, from /proc/self/exe: its main must call
    // serveIfAsked. Where this executable cannot be run again, a fork of
    // this process: call it while the process has one thread. A checker
    // started again later is always run from the executable.
    static Result<std::shared_ptr<PasswordChecker>> start(
        double timeLimitSeconds = defaultTimeLimitSeconds,
        double restartIntervalSeconds = defaultRestartIntervalSeconds);
    // The Host's own checker, started once at start as the console user;
    // the directory asks it from then on.
    static Status startForHost();
    static std::shared_ptr<PasswordChecker> forHost();

    // Ends the checker (it sees the end of its socket) and reaps it.
    ~PasswordChecker();
    PasswordChecker(const PasswordChecker&) = delete;
    PasswordChecker& operator=(const PasswordChecker&) = delete;

    // One check through PAM `service`, from the configuration folder
    // `confDir` (empty: the system's). Blocks the caller for at most the
    // time limit (and a restart's spawn). Safe from several threads at once.
    CredentialCheck verify(const std::string& service, const std::string& confDir, const std::string& user,
                           const std::string& password);

    // The checker running now; -1 while none could be started again.
    pid_t processIdentifier() const;

private:
    PasswordChecker(double timeLimitSeconds, double restartIntervalSeconds)
        : timeLimitSeconds_(timeLimitSeconds), restartIntervalSeconds_(restartIntervalSeconds) {}

    // Hands a check's socket to the checker, starting a new one first if it
    // is gone and the interval allows.
    bool handOver(int checkSocket);
    // With mutex_ held: ends what is left of the gone checker and starts
    // another.
    bool restart(int error);

    const double timeLimitSeconds_;
    const double restartIntervalSeconds_;
    mutable std::mutex mutex_;
    // Each check's socket is handed over on this one.
    int control_ = -1;
    pid_t pid_ = -1;
    // The first restart is at once: a checker that ran for hours and was
    // killed is no loop.
    std::chrono::steady_clock::time_point nextRestart_{};
};

}  // namespace platform
