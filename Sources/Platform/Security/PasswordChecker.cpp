#include "Platform/Security/PasswordChecker.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The checker itself: a socket handed over is a check, run in a child of
// its own. Only calls safe after a fork run here, whatever other threads
// the process it was forked from had.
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

std::mutex hostCheckerMutex;
// Never destroyed: a check may still be asking it while the process ends,
// and the kernel ends the checker with the Host anyway.
std::shared_ptr<PasswordChecker>* hostChecker = new std::shared_ptr<PasswordChecker>();

}  // namespace

Result<std::shared_ptr<PasswordChecker>> PasswordChecker::start(double timeLimitSeconds) {
    int sockets[2];
    // Sequenced packets: one socket handed over per message, and the end of
    // the Host's side reads as the end of the checker's work.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return Result<std::shared_ptr<PasswordChecker>>::failure(std::string("socketpair: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const unsigned alarmSeconds = static_cast<unsigned>(std::ceil(timeLimitSeconds)) + 1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(sockets[0]);
        ::close(sockets[1]);
        return Result<std::shared_ptr<PasswordChecker>>::failure(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);  // the Host ended before the line above
        ::prctl(PR_SET_NAME, "password-check");
        // Nothing of the Host's but standard input, output and error and its
        // own socket: a descriptor or lock kept here would outlive the Host's
        // use of it.
        int control = sockets[1];
        if (control != 3) {
            control = ::dup2(sockets[1], 3);
            if (control < 0) ::_exit(1);
        }
        ::close_range(4, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGCHLD, SIG_DFL);
        serveChecks(control, alarmSeconds);
    }
    ::close(sockets[1]);
    return std::shared_ptr<PasswordChecker>(new PasswordChecker(sockets[0], pid, timeLimitSeconds));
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

PasswordChecker::~PasswordChecker() {
    ::close(control_);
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

CredentialCheck PasswordChecker::verify(const std::string& service, const std::string& confDir,
                                        const std::string& user, const std::string& password) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeLimitSeconds_));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return CredentialCheck::unavailable;
    const int ours = pair[0], theirs = pair[1];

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
    std::memcpy(CMSG_DATA(c), &theirs, sizeof theirs);
    // Never blocks: a checker too busy to take the socket is as good as none.
    ssize_t handed;
    do handed = ::sendmsg(control_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (handed < 0 && errno == EINTR);
    const int handError = errno;
    ::close(theirs);
    if (handed != 1) {
        ::close(ours);
        if (handError != EAGAIN && !goneReported_.exchange(true)) {
            ::waitpid(pid_, nullptr, WNOHANG);
            Log::line(std::string("password checks: the checking process is gone (") + std::strerror(handError) +
                      "); every check answers unavailable");
        }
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
