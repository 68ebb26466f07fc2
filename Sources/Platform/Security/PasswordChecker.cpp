#include "Platform/Security/PasswordChecker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "Platform/Runtime/Log.h"

namespace platform {

namespace {

// What a check's child writes back: one byte.
constexpr char kAnswerValid = 'v', kAnswerInvalid = 'i', kAnswerUnavailable = 'u';
// Names and passwords that reach here passed a login packet's bound; a
// request past this is not the Host's.
constexpr uint32_t kMaxCheckFieldBytes = 64 * 1024;

void wipe(std::string& text) {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// Fields of a check, each as its length then its bytes: the PAM service,
// the configuration folder, the user, the password.
std::string checkRequest(const std::string& service, const std::string& confDir, const std::string& user,
                         const std::string& password) {
    std::string out;
    out.reserve(16 + service.size() + confDir.size() + user.size() + password.size());
    for (const std::string* field : {&service, &confDir, &user, &password}) {
        const uint32_t size = static_cast<uint32_t>(field->size());
        out.append(reinterpret_cast<const char*>(&size), sizeof size);
        out.append(*field);
    }
    return out;
}

bool readExactly(int fd, char* into, size_t count) {
    while (count > 0) {
        const ssize_t n = ::read(fd, into, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool readField(int fd, std::string& field) {
    uint32_t size = 0;
    if (!readExactly(fd, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxCheckFieldBytes) return false;
    field.resize(size);
    return readExactly(fd, field.data(), size);
}

// A check's child: reads the request, asks PAM, answers, ends. The alarm
// ends one that PAM keeps past the time the Host waits for it, so children
// the Host gave up on do not pile up in the checker.
[[noreturn]] void runCheck(int fd, unsigned alarmSeconds) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // pam_unix waits for its helper; an ignored SIGCHLD would reap it first.
    ::signal(SIGCHLD, SIG_DFL);
    ::alarm(alarmSeconds);
    std::string service, confDir, user, password;
    char answer = kAnswerUnavailable;
    if (readField(fd, service) && readField(fd, confDir) && readField(fd, user) && readField(fd, password)) {
        switch (PamDirectory::askPam(service, confDir, user, password)) {
            case CredentialCheck::valid: answer = kAnswerValid; break;
            case CredentialCheck::invalid: answer = kAnswerInvalid; break;
            case CredentialCheck::unavailable: break;
        }
    }
    wipe(password);
    ::send(fd, &answer, 1, MSG_NOSIGNAL);
    ::_exit(0);
}

// The checker itself, a process of one thread: a socket handed over is a
// check, run in a child of its own.
[[noreturn]] void serveChecks(int control, unsigned alarmSeconds) {
    size_t children = 0;
    for (;;) {
        while (children > 0 && ::waitpid(-1, nullptr, WNOHANG) > 0) --children;
        pollfd ready{control, POLLIN, 0};
        // With children running, wake now and then to reap those that ended.
        const int polled = ::poll(&ready, 1, children > 0 ? 250 : -1);
        if (polled < 0 && errno != EINTR) ::_exit(1);
        if (polled <= 0) continue;

        char tag = 0;
        iovec part{&tag, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t got = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ::_exit(0);  // the Host is gone
        int fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (fd < 0) continue;
        // Past the bound the check is refused: its socket's end says so.
        if (children < PasswordChecker::maxChecksAtOnce) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(control);
                runCheck(fd, alarmSeconds);
            }
            if (child > 0) ++children;
        }
        ::close(fd);
    }
}

// The checker's argument, first on its command line, then the seconds a
// check's child may live; its socket is this descriptor.
constexpr const char* kCheckerArgument = "--password-checker";
constexpr int kCheckerSocket = 3;

unsigned alarmSecondsFor(double timeLimitSeconds) {
    return static_cast<unsigned>(std::ceil(timeLimitSeconds)) + 1;
}

struct CheckerProcess {
    int control;
    pid_t pid;
};

// The checker's own start, whichever way it came to run: on its socket
// alone.
[[noreturn]] void becomeChecker(unsigned alarmSeconds) {
    ::prctl(PR_SET_NAME, "password-check");
    // A descriptor or lock kept here would outlive the Host's use of it.
    ::close_range(kCheckerSocket + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_IGN);
    serveChecks(kCheckerSocket, alarmSeconds);
}

// `mayFork`: only while this process has one thread, and only as the way
// left when the executable cannot be run again (the console user may not
// execute a binary only root may, or it lies on a noexec mount).
Result<CheckerProcess> spawnChecker(double timeLimitSeconds, bool mayFork = false) {
    int sockets[2];
    // Sequenced packets: one socket handed over per message, and the end of
    // the Host's side reads as the end of the checker's work.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return Result<CheckerProcess>::failure(std::string("socketpair: ") + std::strerror(errno));
    // Nothing of the Host's comes along but standard input, output and
    // error and this socket (the rest is closed on exec or by the checker),
    // and no handler, ignored signal or blocked mask of its threads.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, sockets[1], kCheckerSocket);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string alarm = std::to_string(alarmSecondsFor(timeLimitSeconds));
    std::string name = "password-check", argument = kCheckerArgument;
    char* const argv[] = {name.data(), argument.data(), alarm.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0 && mayFork && (pid = ::fork()) == 0) {
        // The Host's end stays the Host's alone: its close is the checker's
        // signal to end.
        ::close(sockets[0]);
        if (sockets[1] != kCheckerSocket && ::dup2(sockets[1], kCheckerSocket) < 0) ::_exit(1);
        if (sockets[1] == kCheckerSocket) ::fcntl(kCheckerSocket, F_SETFD, 0);
        for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        becomeChecker(alarmSecondsFor(timeLimitSeconds));
    }
    ::close(sockets[1]);
    if (error != 0 && (!mayFork || pid < 0)) {
        ::close(sockets[0]);
        return Result<CheckerProcess>::failure(std::string("posix_spawn: ") + std::strerror(error) +
                                               (mayFork ? std::string(", fork: ") + std::strerror(errno) : ""));
    }
    return CheckerProcess{sockets[0], pid};
}

std::mutex hostCheckerMutex;
// Never destroyed: a check may still be asking it while the process ends,
// and the checker ends with the Host anyway.
std::shared_ptr<PasswordChecker>* hostChecker = new std::shared_ptr<PasswordChecker>();

}  // namespace

void PasswordChecker::serveIfAsked(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], kCheckerArgument) != 0) return;
    char* end = nullptr;
    const unsigned long alarmSeconds = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || alarmSeconds == 0 || alarmSeconds > std::numeric_limits<unsigned>::max())
        ::_exit(2);
    becomeChecker(static_cast<unsigned>(alarmSeconds));
}

Result<std::shared_ptr<PasswordChecker>> PasswordChecker::start(double timeLimitSeconds,
                                                                double restartIntervalSeconds) {
    auto started = spawnChecker(timeLimitSeconds, true);
    if (!started) return Result<std::shared_ptr<PasswordChecker>>::failure(started.error());
    std::shared_ptr<PasswordChecker> checker(new PasswordChecker(timeLimitSeconds, restartIntervalSeconds));
    checker->control_ = started->control;
    checker->pid_ = started->pid;
    return checker;
}

Status PasswordChecker::startForHost() {
    std::lock_guard lock(hostCheckerMutex);
    if (*hostChecker) return success();
    auto started = start();
    if (!started) return Status::failure(started.error());
    *hostChecker = *started;
    return success();
}

std::shared_ptr<PasswordChecker> PasswordChecker::forHost() {
    std::lock_guard lock(hostCheckerMutex);
    return *hostChecker;
}

pid_t PasswordChecker::processIdentifier() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

PasswordChecker::~PasswordChecker() {
    if (control_ >= 0) ::close(control_);
    if (pid_ <= 0) return;
    // It ends at the end of its socket; one that does not within the bound
    // is killed, so the wait for it is bounded too.
    for (int tries = 0; tries < 200; ++tries) {
        const pid_t reaped = ::waitpid(pid_, nullptr, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) return;
        ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool PasswordChecker::restart(int error) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextRestart_) return false;
    nextRestart_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(restartIntervalSeconds_));
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    // Its socket's end closes as it exits: it is reaped here, or, should it
    // still be there, ended first (an unreaped child's number is still its
    // own).
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    auto started = spawnChecker(timeLimitSeconds_);
    if (!started) {
        Log::line(std::string("password checks: the checking process is gone (") + std::strerror(error) +
                  ") and could not be started again: " + started.error());
        return false;
    }
    control_ = started->control;
    pid_ = started->pid;
    Log::line(std::string("password checks: the checking process was gone (") + std::strerror(error) +
              "); started a new one");
    return true;
}

bool PasswordChecker::handOver(int checkSocket) {
    char tag = 'c';
    iovec part{&tag, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &checkSocket, sizeof checkSocket);
    std::lock_guard lock(mutex_);
    for (bool restarted = false;; restarted = true) {
        // Never blocks: a checker too busy to take the socket is as good as
        // none.
        ssize_t handed;
        do handed = ::sendmsg(control_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (handed < 0 && errno == EINTR);
        if (handed == 1) return true;
        if (errno == EAGAIN || restarted || !restart(errno)) return false;
    }
}

CredentialCheck PasswordChecker::verify(const std::string& service, const std::string& confDir,
                                        const std::string& user, const std::string& password) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeLimitSeconds_));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return CredentialCheck::unavailable;
    const int ours = pair[0], theirs = pair[1];

    const bool handed = handOver(theirs);
    ::close(theirs);
    if (!handed) {
        ::close(ours);
        return CredentialCheck::unavailable;
    }

    // The request is a few hundred bytes at most: it fits the socket's
    // buffer whole, so it is written without waiting.
    std::string request = checkRequest(service, confDir, user, password);
    const ssize_t written = ::send(ours, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const bool sent = written == static_cast<ssize_t>(request.size());
    wipe(request);
    char answer = 0;
    bool answered = false;
    while (sent) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd ready{ours, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        ssize_t got;
        do got = ::recv(ours, &answer, 1, 0);
        while (got < 0 && errno == EINTR);
        answered = got == 1;
        break;
    }
    ::close(ours);
    if (!answered) return CredentialCheck::unavailable;
    switch (answer) {
        case kAnswerValid: return CredentialCheck::valid;
        case kAnswerInvalid: return CredentialCheck::invalid;
        default: return CredentialCheck::unavailable;
    }
}

}  // namespace platform
