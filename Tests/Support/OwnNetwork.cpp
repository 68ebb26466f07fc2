#include "Support/OwnNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testsupport {
namespace {

// Set in the environment of a case's own process, once it is in its own
// network namespace.
constexpr const char* kOwnNetworkVariable = "NORVESSAL_TEST_OWN_NETWORK";

// Linux's in6_ifreq, whose header clashes with the C library's.
struct InterfaceAddress6 {
    in6_addr address;
    uint32_t prefixLength;
    int interfaceIndex;
};

// In the forked child, before the program is run again: only calls that
// are safe after fork() in a process with threads.
bool enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto write = [](const char* path, const char* text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
        ::close(fd);
        return ok;
    };
    char map[64];
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
    if (!write("/proc/self/uid_map", map)) return false;
    write("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
    return write("/proc/self/gid_map", map);
}

}  // namespace

bool inOwnNetwork() { return std::getenv(kOwnNetworkVariable) != nullptr; }

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

std::string lanAddress(int n) { return "fd00::" + std::to_string(n); }

bool setLanAddress(const std::string& address, bool present) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    InterfaceAddress6 request{};
    bool ok = ::inet_pton(AF_INET6, address.c_str(), &request.address) == 1;
    request.prefixLength = 64;
    request.interfaceIndex = static_cast<int>(::if_nametoindex("lo"));
    ok = ok && request.interfaceIndex > 0 && ::ioctl(fd, present ? SIOCSIFADDR : SIOCDIFADDR, &request) == 0;
    ::close(fd);
    if (!ok || !present) return ok;
    // A new address is tentative for a moment, even on loopback, and
    // cannot be bound until the kernel has made it usable: a bounded wait.
    sockaddr_in6 probe{};
    probe.sin6_family = AF_INET6;
    probe.sin6_addr = request.address;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound = s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0;
        if (s >= 0) ::close(s);
        if (bound) return true;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    return false;
}

ChildRun runInOwnNetwork(const std::string& test) {
    constexpr int kNoNamespace = 77;
    // Everything the child needs is made before the fork.
    const std::string filter = "--gtest_filter=" + test;
    const char* const argv[] = {"/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    // The child runs the one case it is named, whole: a shard of this
    // program handed down to it would filter that case out, or have it
    // write the sharding status file this program's runner reads.
    auto sharding = [](const char* entry) {
        for (const char* name : {"GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=", "GTEST_SHARD_STATUS_FILE="})
            if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
        return false;
    };
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (!sharding(*e)) environment.emplace_back(*e);
    environment.push_back(std::string(kOwnNetworkVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {ChildRun::Outcome::failed, "pipe2 failed"};
    const pid_t pid = ::fork();
    if (pid < 0) return {ChildRun::Outcome::failed, "fork failed"};
    if (pid == 0) {
        ::dup2(pipe[1], STDOUT_FILENO);
        ::dup2(pipe[1], STDERR_FILENO);
        if (!enterOwnNetwork()) ::_exit(kNoNamespace);
        ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    ChildRun result{ChildRun::Outcome::passed, {}};
    // A case takes seconds; a minute without its end is a hang.
    int quietSlices = 0;
    constexpr int kSliceMs = 250, kLongestQuietSlices = 60 * 1000 / kSliceMs;
    for (;;) {
        pollfd ready{pipe[0], POLLIN, 0};
        const int n = ::poll(&ready, 1, kSliceMs);
        if (n == 0) {
            if (++quietSlices < kLongestQuietSlices) continue;
            ::kill(pid, SIGKILL);
            result.outcome = ChildRun::Outcome::timedOut;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        char buffer[4096];
        const ssize_t got = n > 0 ? ::read(pipe[0], buffer, sizeof buffer) : -1;
        if (got <= 0) break;
        quietSlices = 0;
        result.output.append(buffer, size_t(got));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (result.outcome == ChildRun::Outcome::timedOut) return result;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
        result.outcome = ChildRun::Outcome::noNamespace;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result.outcome = ChildRun::Outcome::failed;
    else if (result.output.find("[  SKIPPED ]") != std::string::npos)
        result.outcome = ChildRun::Outcome::skipped;
    else if (result.output.find("[       OK ]") == std::string::npos)
        result.outcome = ChildRun::Outcome::failed;
    return result;
}

std::optional<std::string> judgeOwnNetworkRun(const ChildRun& run) {
    switch (run.outcome) {
    case ChildRun::Outcome::passed:
        break;
    case ChildRun::Outcome::noNamespace:
        return "no network namespace can be made here (needs root, or user namespaces)";
    case ChildRun::Outcome::skipped:
        return run.output;
    case ChildRun::Outcome::timedOut:
        ADD_FAILURE() << "no end within a minute:\n" << run.output;
        break;
    case ChildRun::Outcome::failed:
        ADD_FAILURE() << run.output;
        break;
    }
    return std::nullopt;
}

}  // namespace testsupport
