#pragma once
// A case that gives its loopback interface the addresses of a LAN (and
// takes one away again) runs in a process of its own, in a network
// namespace of its own, so that the machine's network is never touched:
// its test runs this program again there, on that case alone, and judges
// the case by the child's outcome.

#include <optional>
#include <string>

namespace testsupport {

// Whether this process is the child runInOwnNetwork started: without it a
// case would change the machine's loopback interface, and does not run.
bool inOwnNetwork();

// A new namespace's loopback interface is down: not even 127.0.0.1 or ::1
// answers until it is up.
bool bringLoopbackUp();

// An address of the test LAN's one /64, fd00::/64.
std::string lanAddress(int n);

// Adds `address`/64 to the loopback interface, or takes it away: a machine
// of the LAN appears or drops off it without a word.
bool setLanAddress(const std::string& address, bool present);

struct ChildRun {
    enum class Outcome { passed, failed, skipped, noNamespace, timedOut } outcome;
    std::string output;
};

// Runs `test` ("Suite.Name", as --gtest_filter takes it) in this program,
// in a network namespace of its own. Bounded: a child quiet for a minute
// is ended and counts as timed out.
ChildRun runInOwnNetwork(const std::string& test);

// A child's failure or hang is added to the calling test; the reason to
// skip when it could not run the case, which the caller skips with.
std::optional<std::string> judgeOwnNetworkRun(const ChildRun& run);

}  // namespace testsupport
