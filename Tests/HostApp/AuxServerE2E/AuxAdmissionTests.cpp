// What an unauthenticated peer may cost: the admission's limits on their
// own, then the server holding them on real loopback connections.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "AuxServerTestFixture.h"
#include "HostApp/AuxServer/AuxAdmission.h"
#include "HostApp/Protocol/FileTransferEndpointPayload.h"
#include "Platform/Runtime/Clock.h"
#include "Support/OwnNetwork.h"
#include "VelantrixProfiles/FileTransfer/FileTransferChannelConnection.h"

namespace {

using platform::CredentialCheck;
using Verdict = AuxAdmission::Verdict;

// An unstarted connection stands in for an accepted one.
std::shared_ptr<platform::TcpConnection> connection() { return platform::TcpConnection::connect("127.0.0.1", 9); }

TEST(AuxAdmissionLimits, SourcesCurveAndPacingFollowTheirTables) {
    struct Source { const char* address; const char* peer; const char* machine; };
    // After login the exact address: a whole IPv6 LAN shares one /64, and a
    // link-local one shares fe80::/64. Before login the /64, whose low half
    // one machine may choose at will.
    const Source sources[] = {Source{"192.0.2.7", "192.0.2.7", "192.0.2.7"},
                   Source{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                   Source{"2001:db8:1:2:ffff::1", "2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
                   Source{"2001:DB8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"}, Source{"::1", "::1", "::/64"},
                   Source{"fe80::1", "fe80::1", "fe80::/64"}, Source{"FE80:0:0::0:2", "fe80::2", "fe80::/64"},
                   Source{"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7"},
                   Source{"not an address", "not an address", "not an address"}};
    for (auto c : sources) {
        EXPECT_EQ(AuxAdmission::sourceOf(c.address), c.peer) << c.address;
        EXPECT_EQ(AuxAdmission::machineOf(c.address), c.machine) << c.address;
    }
    // What each peer's account holds counts on the Host's total under its
    // machine: the addresses of one /64 share one part of it.
    {
        AuxAdmission admission([] { return 0.0; });
        std::vector<std::shared_ptr<AuxPeerAccount>> accounts;
        std::vector<std::unique_ptr<platform::WorkLedger::Charge>> held;
        std::map<std::string, size_t> byMachine;
        size_t bytes = 1000;
        for (auto c : sources) {
            accounts.push_back(admission.accountFor(c.address));
            held.push_back(std::make_unique<platform::WorkLedger::Charge>(accounts.back()->ledger, bytes));
            byMachine[c.machine] += bytes;
            bytes += 1000;
        }
        const auto& total = admission.byteTotal();
        for (const auto& [machine, holds] : byMachine) EXPECT_EQ(total->bytesOf(machine), holds) << machine;
        // Accounts are made at accept, but only machines with a logged-in
        // connection (a socket on a peer's account) divide the total.
        EXPECT_EQ(total->part(), total->limit());
        std::vector<platform::WorkLedger::Holding> sockets;
        for (const auto& account : accounts)
            if (auto socket = platform::WorkLedger::Holding::takeForConnection(account->ledger))
                sockets.push_back(std::move(*socket));
        EXPECT_EQ(total->part(), total->limit() / (byMachine.size() + 1));
        sockets.clear();
        EXPECT_EQ(total->part(), total->limit());
        held.clear();
        EXPECT_EQ(total->bytesInUse(), 0u);
    }

    struct Drop { size_t pending; double probability; };
    for (auto c : {Drop{0, 0}, Drop{31, 0}, Drop{32, 0.3}, Drop{48, 0.65}, Drop{56, 0.825}, Drop{64, 1}, Drop{90, 1}})
        EXPECT_DOUBLE_EQ(AuxAdmission::earlyDropProbability(c.pending), c.probability) << c.pending;

    const double pacing[] = {0, 0, 0, 1, 2, 4, 8, 16, 30, 30, 30};
    for (size_t failures = 0; failures < std::size(pacing); ++failures)
        EXPECT_EQ(AuxAdmission::pacingDelaySeconds(failures), pacing[failures]) << failures;
    EXPECT_EQ(AuxAdmission::pacingDelaySeconds(1000), 30);
}

TEST(AuxAdmissionLimits, EarlyDropFollowsTheRandomSourceBetweenHalfAndFullCap) {
    double next = 0;
    AuxAdmission admission([&] { return next; });
    std::vector<std::shared_ptr<platform::TcpConnection>> held;
    auto admit = [&](double random, const std::string& address) {
        next = random;
        auto c = connection();
        std::shared_ptr<platform::TcpConnection> displaced;
        auto verdict = admission.admit(c, address, &displaced);
        if (verdict == Verdict::admitted) held.push_back(c);
        EXPECT_FALSE(displaced) << "below the cap nobody gives up a place";
        return verdict;
    };
    // Below half the cap nothing is dropped, whatever the draw: 40 logins
    // on their way, from 40 addresses.
    for (size_t i = 0; i < 40; ++i) {
        ASSERT_EQ(admit(i < 32 ? 0.0 : 0.999, "10.0.1." + std::to_string(i)), Verdict::admitted);
        admission.progressed(held.back().get(), "10.0.1." + std::to_string(i));
    }
    // A newcomer holding nothing is never dropped; past that, a holder
    // holding more than any other's waiting place: a draw below the curve
    // drops, one at or above admits.
    EXPECT_EQ(admit(0.0, "10.0.0.1"), Verdict::admitted);
    for (size_t pending = 41; pending < 64; ++pending) {
        const double p = AuxAdmission::earlyDropProbability(pending);
        EXPECT_EQ(admit(p - 0.01, "10.0.0.1"), Verdict::droppedEarly) << pending;
        EXPECT_EQ(admit(p, "10.0.0.1"), Verdict::admitted) << pending;
    }
    EXPECT_EQ(admit(0.999, "10.0.0.1"), Verdict::overMachineCap);
    EXPECT_EQ(admission.pendingCount(), 64u);
    EXPECT_EQ(*admission.takeSecondSummary(),
              "aux: refused 24 connection(s) in the last second (1 over 24 from one machine, 23 dropped early)");
    EXPECT_FALSE(admission.takeSecondSummary());
}

TEST(AuxAdmissionLimits, OneMachineHoldsTwentyFourPlacesUntilItsConnectionsGo) {
    AuxAdmission admission([] { return 0.5; });
    std::vector<std::shared_ptr<platform::TcpConnection>> held;
    for (int i = 0; i < 24; ++i) {
        held.push_back(connection());
        // An IPv4-mapped address is the IPv4 peer it maps.
        ASSERT_EQ(admission.admit(held.back(), i % 2 ? "192.0.2.9" : "::ffff:192.0.2.9"), Verdict::admitted);
    }
    EXPECT_EQ(admission.admit(connection(), "192.0.2.9"), Verdict::overMachineCap);
    EXPECT_EQ(admission.admit(connection(), "192.0.2.10"), Verdict::admitted);
    // A place is given back by release (login), by cancel, and by dropping.
    admission.release(held[0].get());
    held[1]->cancel();
    held[2].reset();
    EXPECT_EQ(admission.pendingCountFrom("192.0.2.9"), 21u);
    admission.countAcceptFailures(2, "Too many open files");
    for (size_t i = 0; i < AuxAdmission::preLoginLinesPerSecond; ++i)
        EXPECT_TRUE(admission.mayLogPreLoginEnd("ended"));
    EXPECT_FALSE(admission.mayLogPreLoginEnd("ended"));
    EXPECT_EQ(*admission.takeSecondSummary(),
              "aux: refused 3 connection(s) in the last second (1 over 24 from one machine, 2 failed accept(s): "
              "Too many open files); 1 more connection(s) ended before login (1 ended)");
    EXPECT_TRUE(admission.mayLogPreLoginEnd("ended"));  // a new second, a new allowance
}

// One machine that takes a new address of its /64 for every guess and then
// every connection: how fast its passwords are checked, and what it holds
// before login once it failed, are one machine's whatever addresses it
// rotates through.
TEST(AuxAdmissionLimits, AMachineRotatingThroughItsSlash64GetsOneMachinesShare) {
    struct Rotation {
        const char* name;
        // The address of its n-th connection or guess.
        std::string (*address)(int n);
    };
    // One machine's pace: three at once, then after 1, 2, 4, 8 and 16 s,
    // then one each 30 s (26 in ten minutes, against 600 unpaced).
    constexpr size_t kPacedGuessesInTenMinutes = 3 + 5 + 18;
    const Rotation rotations[] = {
        {"one address", [](int) { return std::string("2001:db8:5:6::9"); }},
        {"an address of the /64 each time",
         [](int n) { return "2001:db8:5:6:" + std::to_string(n % 9000 + 1) + "::" + std::to_string(n / 9000 + 1); }},
        {"link-local addresses", [](int n) { return "fe80::" + std::to_string(n % 9000 + 1); }},
    };
    for (const auto& r : rotations) {
        SCOPED_TRACE(r.name);
        AuxAdmission admission([] { return 0.999; });
        // One guess a second when nothing holds it back.
        const uint64_t second = 1'000'000'000;
        size_t guesses = 0;
        for (uint64_t now = 0; now < 600 * second; now += second) {
            const std::string address = r.address(int(guesses) + 1000);
            auto start = admission.checkMayStartAtNs(address, now);
            if (!start || *start > now) continue;
            admission.checkStarted(address);
            admission.checkFinished(address, CredentialCheck::invalid, now);
            guesses++;
        }
        EXPECT_EQ(guesses, kPacedGuessesInTenMinutes);

        // Having failed, it holds one machine's places however it rotates.
        std::vector<std::shared_ptr<platform::TcpConnection>> held;
        for (int n = 0; n < int(AuxAdmission::maxPendingConnections); ++n) {
            auto c = connection();
            if (admission.admit(c, r.address(n)) == Verdict::admitted) held.push_back(c);
        }
        EXPECT_EQ(held.size(), AuxAdmission::maxPendingPerMachine) << "of " << AuxAdmission::maxPendingConnections;
        // A Viewer elsewhere still gets its audio, video and data channel in.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(admission.admit(connection(), "198.51.100.4"), Verdict::admitted);
    }
}

// Neighbours mistyping pace only themselves: not a colleague already in, not
// a colleague of the /64 that has not failed, and a colleague's right
// password never clears a neighbour's count. Once failures come from two of
// the /64's addresses, those that failed are one source; once they come
// from many, as a machine rotating its addresses makes them, the /64 is one
// source to every address of it that has not shown it knows the password.
TEST(AuxAdmissionLimits, MistypingNeighboursPaceOnlyThemselvesUntilTheSlash64FailsFromManyAddresses) {
    const uint64_t second = 1'000'000'000;
    const std::string guesser = "2001:db8:7:8::bad", colleague = "2001:db8:7:8::c0de", newcomer = "2001:db8:7:8::1e",
                      elsewhere = "2001:db8:7:9::1";
    auto check = [](AuxAdmission& admission, const std::string& address, CredentialCheck verdict, uint64_t now) {
        admission.checkStarted(address);
        admission.checkFinished(address, verdict, now);
    };
    struct Case {
        const char* name;
        int neighbours;  // addresses of the /64 besides the guesser failing three times each
        const std::string& asking;
        bool paced;
    };
    for (const auto& c : {Case{"the colleague, in before the guesses", 0, colleague, false},
                          Case{"the guesser, after the colleague's right password", 0, guesser, true},
                          Case{"an address of the /64 never in", 0, newcomer, false},
                          Case{"another /64", 0, elsewhere, false},
                          Case{"two failing: an address of the /64 never in", 1, newcomer, false},
                          Case{"two failing: the guesser, one at a time with its neighbour", 1, guesser, true},
                          Case{"three failing: an address of the /64 never in", 2, newcomer, false},
                          Case{"rotating: the colleague, in before the guesses", 3, colleague, false},
                          Case{"rotating: the guesser", 3, guesser, true},
                          Case{"rotating: an address of the /64 never in", 3, newcomer, true},
                          Case{"rotating: another /64", 3, elsewhere, false}}) {
        SCOPED_TRACE(c.name);
        AuxAdmission admission({}, platform::HostByteTotal::kDefaultLimitBytes, AuxAdmission::maxPasswordCheckSlots);
        check(admission, colleague, CredentialCheck::valid, 1 * second);
        for (int n = 0; n < 9; ++n) check(admission, guesser, CredentialCheck::invalid, (2 + n) * second);
        for (int neighbour = 1; neighbour <= c.neighbours; ++neighbour)
            for (int n = 0; n < 3; ++n)
                check(admission, "2001:db8:7:8::" + std::to_string(neighbour), CredentialCheck::invalid, 12 * second);
        check(admission, colleague, CredentialCheck::valid, 12 * second);
        const auto start = admission.checkMayStartAtNs(c.asking, 13 * second);
        ASSERT_TRUE(start);
        EXPECT_EQ(*start > 13 * second, c.paced) << (*start - 13 * second) / 1e9 << " s";
    }
    // Two neighbours failing three times each, side by side: their colleagues
    // not yet in check at once, and side by side too.
    AuxAdmission admission({}, platform::HostByteTotal::kDefaultLimitBytes, AuxAdmission::maxPasswordCheckSlots);
    for (const char* neighbour : {"2001:db8:7:8::1", "2001:db8:7:8::2"})
        for (int n = 0; n < 3; ++n) check(admission, neighbour, CredentialCheck::invalid, 2 * second);
    admission.checkStarted("2001:db8:7:8::c1");
    EXPECT_EQ(admission.checkMayStartAtNs("2001:db8:7:8::c2", 3 * second), 3 * second);
}

// A machine guessing from its /64 against a directory with a PAM fail
// delay, however it spreads its guesses over its addresses and however
// many it runs at once, gets at most a dozen wrong answers in 20 s; a
// colleague of the /64 already in is checked at once throughout.
TEST(AuxAdmissionLimits, ARotatingSlash64GetsAtMostADozenWrongAnswersInTwentySeconds) {
    const uint64_t tick = 50'000'000, failDelay = 2'000'000'000, window = 20'000'000'000;
    const std::string colleague = "2001:db8:9:9::c0de";
    struct Strategy {
        const char* name;
        size_t addresses;  // guesses rotate through this many; 0: a new one each time
        uint64_t failDelayNs;
    };
    for (const auto& strategy : {Strategy{"one address", 1, failDelay}, Strategy{"two addresses", 2, failDelay},
                                 Strategy{"three addresses", 3, failDelay}, Strategy{"eight addresses", 8, failDelay},
                                 Strategy{"forty addresses", 40, failDelay},
                                 Strategy{"forty addresses, no fail delay", 40, 0},
                                 Strategy{"a new address each time", 0, failDelay},
                                 Strategy{"two addresses, no fail delay", 2, 0},
                                 Strategy{"a new address each time, no fail delay", 0, 0}}) {
        SCOPED_TRACE(strategy.name);
        AuxAdmission admission({}, platform::HostByteTotal::kDefaultLimitBytes, AuxAdmission::maxPasswordCheckSlots);
        admission.checkStarted(colleague);
        admission.checkFinished(colleague, CredentialCheck::valid, 0);
        std::multimap<uint64_t, std::string> running;  // answer time -> address
        size_t answers = 0, fresh = 0;
        for (uint64_t now = tick; now <= window; now += tick) {
            for (auto due = running.begin(); due != running.end() && due->first <= now; due = running.erase(due)) {
                admission.checkFinished(due->second, CredentialCheck::invalid, due->first);
                answers++;
            }
            // Every address of the rotation that may start a guess does.
            const size_t pool = strategy.addresses ? strategy.addresses : 64;
            for (size_t i = 0; i < pool; ++i) {
                const std::string address =
                    "2001:db8:9:9:" + std::to_string(1 + (strategy.addresses ? i : fresh)) + "::1";
                auto start = admission.checkMayStartAtNs(address, now);
                if (!start || *start > now) continue;
                admission.checkStarted(address);
                running.emplace(now + strategy.failDelayNs, address);
                if (!strategy.addresses) fresh++;
            }
            EXPECT_EQ(admission.checkMayStartAtNs(colleague, now), now) << now / 1e9 << " s";
        }
        EXPECT_LE(answers, 12u);
        EXPECT_GE(answers, 3u) << "a machine's first guesses are not held";
    }
}

// Logins waiting for their checks are served machine by machine, and the
// addresses of a machine in turn, never in arrival order: one address with
// a queue of logins, or a /64 with many addresses, keeps nobody waiting
// behind it.
TEST(AuxAdmissionLimits, WaitingLoginsAreServedByMachineAndAddressInTurn) {
    AuxAdmission admission({}, platform::HostByteTotal::kDefaultLimitBytes, AuxAdmission::maxPasswordCheckSlots);
    std::vector<std::string> waiting{"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "2001:db8::1", "2001:db8::1",
                                     "2001:db8::2", "10.0.0.2"};
    std::vector<std::string> served;
    while (!waiting.empty()) {
        std::optional<uint64_t> wakeAt;
        auto next = admission.nextCheck(waiting, 0, wakeAt);
        ASSERT_TRUE(next);
        served.push_back(waiting[*next]);
        admission.checkStarted(waiting[*next]);
        admission.checkFinished(waiting[*next], CredentialCheck::valid, 0);
        waiting.erase(waiting.begin() + std::ptrdiff_t(*next));
    }
    EXPECT_EQ(served, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "2001:db8::1", "10.0.0.1", "2001:db8::2",
                                                "10.0.0.1", "2001:db8::1", "10.0.0.1"}));

    // Pacing and a busy address hold only their own: the next in turn goes,
    // and the earliest time pacing lets one through is told.
    const uint64_t second = 1'000'000'000;
    for (int n = 0; n < 4; ++n) {
        admission.checkStarted("10.0.0.1");
        admission.checkFinished("10.0.0.1", CredentialCheck::invalid, 10 * second);
    }
    admission.checkStarted("10.0.0.3");
    std::optional<uint64_t> wakeAt;
    EXPECT_EQ(admission.nextCheck({"10.0.0.1", "10.0.0.3", "10.0.0.4"}, 10 * second, wakeAt), 2u);
    wakeAt.reset();
    EXPECT_FALSE(admission.nextCheck({"10.0.0.1", "10.0.0.3"}, 10 * second, wakeAt));
    EXPECT_EQ(wakeAt, 12 * second);
}

TEST(AuxAdmissionLimits, PasswordChecksRunSideBySideOnePerAddressAndAFewPerMachine) {
    // One per processor at once: each check's hash takes a processor at
    // most, and the streams of the Viewers in keep their share.
    struct Share { size_t processors, slots; };
    for (auto c : {Share{1, 1}, Share{2, 2}, Share{8, 8}, Share{12, 12}, Share{16, 16}, Share{64, 16}})
        EXPECT_EQ(AuxAdmission::passwordCheckSlotsFor(c.processors), c.slots) << c.processors << " processors";
    AuxAdmission one({}, platform::HostByteTotal::kDefaultLimitBytes, 1);
    one.checkStarted("10.0.0.1");
    EXPECT_FALSE(one.checkMayStartAtNs("10.0.0.2", 0)) << "one slot, taken";

    AuxAdmission admission({}, platform::HostByteTotal::kDefaultLimitBytes, AuxAdmission::maxPasswordCheckSlots);
    const uint64_t now = 5'000'000'000;
    admission.checkStarted("10.0.0.1");
    EXPECT_FALSE(admission.checkMayStartAtNs("10.0.0.1", now));
    // The addresses of one /64 side by side, up to the machine's few.
    for (size_t i = 1; i <= AuxAdmission::passwordChecksPerMachine; ++i) {
        const std::string address = "2001:db8:3:4::" + std::to_string(i);
        EXPECT_EQ(admission.checkMayStartAtNs(address, now), now) << address;
        admission.checkStarted(address);
    }
    EXPECT_FALSE(admission.checkMayStartAtNs("2001:db8:3:4::99", now));
    for (size_t i = 2 + AuxAdmission::passwordChecksPerMachine; i <= admission.passwordCheckSlots(); ++i) {
        const std::string source = "10.0.0." + std::to_string(i);
        EXPECT_EQ(admission.checkMayStartAtNs(source, now), now) << source;
        admission.checkStarted(source);
    }
    EXPECT_FALSE(admission.checkMayStartAtNs("10.0.1.1", now));  // every slot busy
    admission.checkFinished("2001:db8:3:4::1", CredentialCheck::unavailable, now);
    EXPECT_EQ(admission.checkMayStartAtNs("10.0.1.1", now), now);
    EXPECT_EQ(admission.checkMayStartAtNs("2001:db8:3:4::99", now), now);
    EXPECT_EQ(admission.checksRunning(), admission.passwordCheckSlots() - 1);
}

// The places before login are shared: when they are full, a newcomer whose
// holder holds no more than another's takes the place of the oldest
// connection that waits for nothing, so no crowd of holders keeps anyone
// out however it spreads its places; a login on its way is never given up.
TEST(AuxAdmissionLimits, AFullRoomGivesItsOldestIdlePlaceToANewcomerHoldingNoMore) {
    struct Filling {
        const char* name;
        // The address of the n-th place, in arrival order.
        std::string (*address)(int n);
        // A newcomer holding nothing, and a neighbour of the crowd.
        const char* newcomer;
    };
    const Filling fillings[] = {
        {"64 addresses, one place each", [](int n) { return "10.0.0." + std::to_string(n); }, "198.51.100.4"},
        {"three machines holding 24, 24 and 16",
         [](int n) { return "192.0.2." + std::to_string(n % 3 + 1); }, "198.51.100.4"},
        {"an address of one /64 each", [](int n) { return "2001:db8:1:1::" + std::to_string(n + 1); },
         "2001:db8:1:1::c0de"},
        {"24 addresses of one /64 and 40 others",
         [](int n) { return n < 24 ? "2001:db8:1:1::" + std::to_string(n + 1) : "10.0.1." + std::to_string(n); },
         "2001:db8:1:1::c0de"},
    };
    for (const auto& f : fillings) {
        SCOPED_TRACE(f.name);
        AuxAdmission admission([] { return 0.0; });  // every early drop that may happen does
        std::vector<std::shared_ptr<platform::TcpConnection>> crowd;
        for (int n = 0; int(crowd.size()) < int(AuxAdmission::maxPendingConnections); ++n) {
            auto c = connection();
            if (admission.admit(c, f.address(n)) == Verdict::admitted) crowd.push_back(c);
        }
        // The two oldest send their logins: their places are kept.
        admission.progressed(crowd[0].get(), crowd[0]->remoteAddress());
        admission.progressed(crowd[1].get(), crowd[1]->remoteAddress());
        // A Viewer's two connections, opened at once: each takes the oldest
        // place that waits for nothing.
        for (size_t i = 0; i < 2; ++i) {
            std::shared_ptr<platform::TcpConnection> displaced;
            crowd.push_back(connection());
            EXPECT_EQ(admission.admit(crowd.back(), f.newcomer, &displaced), Verdict::admitted) << i;
            EXPECT_EQ(displaced, crowd[2 + i]) << i;
        }
        EXPECT_EQ(admission.pendingCount(), AuxAdmission::maxPendingConnections);
        EXPECT_EQ(admission.pendingCountFrom(f.newcomer), 2u);
        // A holder of the crowd renewing the place it lost gets one back,
        // and never one of the logins on their way.
        std::shared_ptr<platform::TcpConnection> displaced, renewed = connection();
        EXPECT_EQ(admission.admit(renewed, f.address(2), &displaced), Verdict::admitted);
        EXPECT_TRUE(displaced && displaced != crowd[0] && displaced != crowd[1]);
    }

    // Once every place is a login on its way, a newcomer waits for one to
    // end, holding nothing or not.
    AuxAdmission admission([] { return 0.999; });
    std::vector<std::shared_ptr<platform::TcpConnection>> logins;
    for (int n = 0; n < int(AuxAdmission::maxPendingConnections); ++n) {
        logins.push_back(connection());
        ASSERT_EQ(admission.admit(logins.back(), "10.0.0." + std::to_string(n)), Verdict::admitted);
        admission.progressed(logins.back().get(), "10.0.0." + std::to_string(n));
    }
    EXPECT_EQ(admission.admit(connection(), "198.51.100.4"), Verdict::overTotalCap);
    logins[5]->cancel();
    auto newcomer = connection();
    EXPECT_EQ(admission.admit(newcomer, "198.51.100.4"), Verdict::admitted);
    EXPECT_EQ(admission.admit(connection(), "198.51.100.4"), Verdict::overTotalCap);

    // Logins that wait out their own addresses' pacing are no progress: a
    // crowd of guessing addresses keeps no newcomer out.
    AuxAdmission guessed([] { return 0.999; });
    std::vector<std::shared_ptr<platform::TcpConnection>> guesses;
    for (int n = 0; n < int(AuxAdmission::maxPendingConnections); ++n) {
        const std::string address = "10.0.1." + std::to_string(n);
        for (size_t failure = 0; failure < AuxAdmission::failuresBeforePacing; ++failure) {
            guessed.checkStarted(address);
            guessed.checkFinished(address, CredentialCheck::invalid, 1'000'000'000);
        }
        guesses.push_back(connection());
        ASSERT_EQ(guessed.admit(guesses.back(), address), Verdict::admitted);
        guessed.progressed(guesses.back().get(), address);
    }
    std::shared_ptr<platform::TcpConnection> displaced;
    EXPECT_EQ(guessed.admit(connection(), "198.51.100.4", &displaced), Verdict::admitted);
    EXPECT_EQ(displaced, guesses.front()) << "the oldest guess gives its place";
}

// Inside a /64 every address counts apart until it fails a password, as
// the pacing counts them: neighbours of a LAN each hold their own, an
// address that failed shares its /64's 24 with the others that failed, and
// once the /64 fails from several addresses every address of it that gave
// no right password does.
TEST(AuxAdmissionLimits, AddressesOfASlash64CountApartUntilTheyFail) {
    const std::string guesser = "2001:db8:7:8::bad", colleague = "2001:db8:7:8::c0de";
    auto fail = [](AuxAdmission& admission, const std::string& address, CredentialCheck verdict) {
        admission.checkStarted(address);
        admission.checkFinished(address, verdict, 1'000'000'000);
    };
    struct Case {
        const char* name;
        // Addresses of the /64 that failed besides the guesser: the room
        // counts as the pacing paces, so two or three mistyping neighbours
        // merge no colleague, a machine rotating through many does.
        size_t othersFailing;
        const char* asking;
        bool counted;  // as its /64, not apart
    };
    for (const auto& c : {Case{"the guesser", 0, "2001:db8:7:8::bad", true},
                          Case{"a neighbour", 0, "2001:db8:7:8::1e", false},
                          Case{"two mistyping neighbours: a colleague never in", 1, "2001:db8:7:8::1e", false},
                          Case{"three mistyping neighbours: a colleague never in", 2, "2001:db8:7:8::1e", false},
                          Case{"two mistyping neighbours: one of them", 1, "2001:db8:7:8::2", true},
                          Case{"rotating: a neighbour never in", 3, "2001:db8:7:8::1e", true},
                          Case{"rotating: the colleague who proved itself", 3, "2001:db8:7:8::c0de", false},
                          Case{"rotating: another /64", 3, "2001:db8:7:9::1", false},
                          Case{"rotating: an IPv4 address", 3, "192.0.2.1", false}}) {
        SCOPED_TRACE(c.name);
        AuxAdmission admission([] { return 0.999; });
        fail(admission, colleague, CredentialCheck::valid);
        fail(admission, guesser, CredentialCheck::invalid);
        for (size_t i = 0; i < c.othersFailing; ++i)
            fail(admission, "2001:db8:7:8::" + std::to_string(2 + i), CredentialCheck::invalid);
        const std::string own = AuxAdmission::sourceOf(c.asking);
        EXPECT_EQ(admission.holderOf(c.asking), c.counted ? AuxAdmission::machineOf(c.asking) : own);
        // Whoever counts as the /64 shares its 24 with the guesser's.
        std::vector<std::shared_ptr<platform::TcpConnection>> held;
        for (size_t i = 0; i < AuxAdmission::maxPendingPerMachine; ++i) {
            held.push_back(connection());
            ASSERT_EQ(admission.admit(held.back(), guesser), Verdict::admitted);
        }
        held.push_back(connection());
        EXPECT_EQ(admission.admit(held.back(), c.asking), c.counted ? Verdict::overMachineCap : Verdict::admitted);
        EXPECT_EQ(admission.pendingCountFrom(c.asking), c.counted ? AuxAdmission::maxPendingPerMachine : 1u);
    }
}

// --- The server ------------------------------------------------------------------------

// Silent connections holding places before login, every holder renewing
// its own as they close.
struct SilentCrowd {
    const char* name;
    // Holders, and the port each holds places on.
    std::vector<std::string> addresses;
    bool onDataPort;
    size_t eachHolds;
};

std::vector<std::string> addresses(const std::string& prefix, int first, int count) {
    std::vector<std::string> out;
    for (int n = first; n < first + count; ++n) out.push_back(prefix + std::to_string(n));
    return out;
}

class Admission : public AuxServerTest {
protected:
    void startServer(V230HostAudioAuxServerConfiguration configuration = {}) override {
        // Never an early drop unless a test asks: the caps are what is tested.
        configuration.admissionRandom = [] { return 0.999; };
        if (scripted) configuration.directory = scripted;
        AuxServerTest::startServer(configuration);
    }
    std::shared_ptr<ScriptedDirectory> scripted;

    // The Viewer's login and data channel, past `crowd` renewing: run by the
    // IPv4 cases here and by the /64 cases in a network of their own.
    void viewerGetsInPast(const SilentCrowd& crowd, const std::string& viewer, const std::string& host) {
        std::map<std::string, std::vector<std::unique_ptr<AuxTestClient>>> silent;
        const uint16_t port = crowd.onDataPort ? server->boundFilePort() : server->boundAudioPort();
        auto renew = [&] {
            for (const auto& address : crowd.addresses) {
                auto& held = silent[address];
                std::erase_if(held, [](const auto& c) { return c->isClosed(); });
                while (held.size() < crowd.eachHolds)
                    held.push_back(std::make_unique<AuxTestClient>(runtime, port, 0x01, address, host));
            }
        };
        auto pending = [&] {
            return crowd.onDataPort
                       ? server->queue.syncValue([&] { return server->fileTransferChannel.room.count(); })
                       : server->pendingConnectionCountForTesting();
        };
        // What the crowd holds: every place, or all it opens.
        const size_t full = std::min(crowd.addresses.size() * crowd.eachHolds,
                                     crowd.onDataPort ? FileTransferChannelState::maxPendingChannels
                                                      : AuxAdmission::maxPendingConnections);
        // Renewed until the Host holds every place again, the closed ones
        // seen as they close.
        auto refill = [&] {
            return runUntil([&] {
                renew();
                return pending() == full;
            });
        };
        ASSERT_TRUE(refill());
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            const double start = platform::Clock::uptimeSeconds();
            AuxTestClient audio(runtime, server->boundAudioPort(), 0x01, viewer, host);
            AuxTestClient video(runtime, server->boundVideoPort(), 0x02, viewer, host);
            EXPECT_TRUE(audio.logIn(consoleUser, password, "Viewer"));
            EXPECT_TRUE(video.logIn(consoleUser, password, "Viewer"));
            auto announced = audio.waitForPacket(AuxPacketType::fileTransferEndpoint);
            ASSERT_TRUE(announced);
            const auto endpoint = *FileTransferEndpointPayload::decode(announced->payload);
            auto connection = platform::TcpConnection::connect(host, endpoint.port, viewer, /*noDelay=*/true);
            auto channel = std::make_shared<FileTransferChannelConnection>(connection, platform::DispatchQueue("channel"),
                                                                           "viewer channel", [](const std::string&) {});
            size_t frames = 0;
            channel->onFrame = [&](std::span<const uint8_t>) { frames++; };
            channel->start();
            const size_t authorized = logCount("file aux: channel authorized");
            channel->sendFrame(endpoint.token);
            EXPECT_TRUE(runUntil([&] { return logCount("file aux: channel authorized") > authorized; }));
            ASSERT_TRUE(runUntil([&] { return server->queue.syncValue([&] { return server->authorizedAudioSessions.size() == 1; }); }));
            const auto session = server->queue.syncValue([&] { return *server->authorizedAudioSessions.begin(); });
            EXPECT_TRUE(server->sendFileTransferPacket(
                FileTransferPacket{FileTransferOp::mkdir, platform::UUID::random(), 0, 0, "attempt", {}}, session));
            EXPECT_TRUE(runUntil([&] { return frames == 1; }));
            EXPECT_LE(platform::Clock::uptimeSeconds() - start, 1.0);
            channel->cancel();
            audio.close();
            video.close();
            // The silent ones on the data port meet their deadline as they do.
            if (crowd.onDataPort) advance(FileTransferChannelState::tokenDeadlineSeconds + 0.5);
            EXPECT_TRUE(refill());
        }
    }

    // Logs in and returns "logged in", the refusal's text or "closed",
    // letting virtual time run while the check waits for its turn.
    std::string logInWith(AuxTestClient& client, const std::string& pw) {
        if (!client.requestIdentity()) return "no proof";
        const size_t checksBefore = scripted->snapshot().size();
        // Login and a second challenge in one write: the second proof
        // coming back means the login has been read too.
        client.send(AuxPacketType::viewerLogin, client.sealedLogin({consoleUser, pw, "Viewer", std::nullopt}));
        client.send(AuxPacketType::hostIdentityChallenge, std::vector<uint8_t>(32, 3));
        if (!client.waitForPacket(AuxPacketType::hostIdentityProof)) return "closed";
        for (int i = 0; i < 200 && scripted->snapshot().size() == checksBefore && !client.isClosed(); ++i)
            advance(0.25);
        runUntil([&] {
            for (const auto& p : client.packets())
                if (p.header.type == AuxPacketType::hostSessionInfo || p.header.type == AuxPacketType::hostStatus)
                    return true;
            return client.isClosed();
        });
        for (const auto& p : client.packets()) {
            if (p.header.type == AuxPacketType::hostSessionInfo) return "logged in";
            if (p.header.type == AuxPacketType::hostStatus) return p.text();
        }
        return "closed";
    }
};

TEST_F(Admission, TwentyFifthFromOneMachineIsClosedUnreadAndANewcomerTakesTheOldestIdlePlace) {
    auto audio = audioClient("127.0.0.9");
    auto video = std::make_unique<AuxTestClient>(runtime, server->boundVideoPort(), 0x02, "127.0.0.9");
    ASSERT_TRUE(audio->logIn(consoleUser, password, "Viewer"));
    ASSERT_TRUE(video->logIn(consoleUser, password, "Viewer"));

    std::vector<std::unique_ptr<AuxTestClient>> strangers;
    auto open = [&](const std::string& from) {
        strangers.push_back(audioClient(from));
        return strangers.back().get();
    };
    for (int i = 0; i < 24; ++i) open("127.0.0.2");
    ASSERT_TRUE(runUntil([&] { return server->pendingConnectionCountForTesting() == 24; }));
    auto twentyFifth = open("127.0.0.2");
    for (int i = 0; i < 40; ++i) open("127.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(runUntil([&] { return server->pendingConnectionCountForTesting() == 64; }));
    // A newcomer takes the oldest place.
    auto newcomer = open("127.0.0.6");
    EXPECT_TRUE(strangers.front()->waitClosed());
    EXPECT_TRUE(logContains("gave its place to another machine's; closing [before login from 127.0.0.2]"));
    EXPECT_TRUE(newcomer->requestIdentity());

    twentyFifth->send(AuxPacketType::hostIdentityChallenge, std::vector<uint8_t>(32, 1));
    EXPECT_TRUE(twentyFifth->waitClosed());
    EXPECT_TRUE(twentyFifth->packets().empty());  // no proof: nothing was read
    EXPECT_TRUE(strangers[1]->requestIdentity());  // the admitted ones are served
    audio->settle();
    video->settle();
    EXPECT_FALSE(audio->isClosed() || video->isClosed());
    EXPECT_EQ(server->pendingConnectionCountForTesting(), 64u);

    advance(1);
    EXPECT_EQ(logCount("aux: refused 1 connection(s) in the last second (1 over 24 from one machine)"), 1u);
    // Once admitted connections go, their places are free again.
    strangers.clear();
    ASSERT_TRUE(runUntil([&] { return server->pendingConnectionCountForTesting() == 0; }));
    EXPECT_TRUE(audioClient("127.0.0.6")->requestIdentity());
}

// However the crowd spreads its places, a Viewer elsewhere still logs in on
// audio and video, and its data channel shows its token and carries a
// packet, ten times out of ten, each within a second.
TEST_F(Admission, AViewerGetsInPastSilentHoldersRenewingTheirPlaces) {
    const SilentCrowd crowds[] = {
        {"three machines holding 24, 24 and 16", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, false, 24},
        {"64 addresses holding one each", addresses("127.0.1.", 1, 64), false, 1},
        {"16 addresses holding one data connection each", addresses("127.0.2.", 1, 16), true, 1},
    };
    for (const auto& crowd : crowds) {
        SCOPED_TRACE(crowd.name);
        viewerGetsInPast(crowd, "127.0.0.9", "127.0.0.1");
        if (HasFatalFailure()) return;
    }
}

// The same on a LAN's /64, whose neighbours count apart before login: 24 of
// its addresses holding one place each keep no colleague of the /64 out,
// nor do 8 holding the data port's places. Its addresses are given to the
// loopback interface of a network of its own.
class AdmissionOnALan : public Admission {
protected:
    AdmissionOnALan() { bindAddress = "fd00::1"; }
    void SetUp() override {
        if (!testsupport::inOwnNetwork())
            GTEST_SKIP() << "runs only in a network namespace of its own (AdmissionLan starts it there)";
        ASSERT_TRUE(testsupport::bringLoopbackUp());
        for (int n = 1; n <= 34; ++n)
            if (!testsupport::setLanAddress(testsupport::lanAddress(n), true))
                GTEST_SKIP() << "no IPv6 on this machine's loopback";
        Admission::SetUp();
    }
};

TEST_F(AdmissionOnALan, DISABLED_AColleagueGetsInPastNeighboursHoldingOnePlaceEach) {
    std::vector<std::string> control, data;
    for (int n = 2; n <= 25; ++n) control.push_back(testsupport::lanAddress(n));
    for (int n = 26; n <= 33; ++n) data.push_back(testsupport::lanAddress(n));
    for (const auto& crowd : {SilentCrowd{"24 addresses of the /64", control, false, 1},
                              SilentCrowd{"8 addresses of the /64 on the data port", data, true, 1}}) {
        SCOPED_TRACE(crowd.name);
        viewerGetsInPast(crowd, testsupport::lanAddress(34), "fd00::1");
        if (HasFatalFailure()) return;
    }
}

TEST(AdmissionLan, NeighboursOfASlash64KeepNoColleagueOut) {
    const auto run = testsupport::runInOwnNetwork(
        "AdmissionOnALan.DISABLED_AColleagueGetsInPastNeighboursHoldingOnePlaceEach");
    if (auto skip = testsupport::judgeOwnNetworkRun(run)) GTEST_SKIP() << *skip;
}

TEST_F(Admission, ConnectionsThatNeverLogInWriteAtMostOneLineEachAndAreSummed) {
    std::vector<std::unique_ptr<AuxTestClient>> strangers;
    for (int i = 0; i < 8; ++i) strangers.push_back(audioClient());
    ASSERT_TRUE(waitForSessions(8, 0));
    const size_t before = logLines().size();
    for (auto& c : strangers) c->close();
    ASSERT_TRUE(waitForSessions(0, 0));
    EXPECT_EQ(logLines().size() - before, AuxAdmission::preLoginLinesPerSecond);
    EXPECT_EQ(logCount("ended [before login from 127.0.0.1]"), AuxAdmission::preLoginLinesPerSecond);
    EXPECT_FALSE(logContains("removed channel="));
    advance(1);
    const size_t quiet = 8 - AuxAdmission::preLoginLinesPerSecond;
    EXPECT_EQ(logCount("aux: " + std::to_string(quiet) + " more connection(s) ended before login (" +
                       std::to_string(quiet) + " ended)"),
              1u);
}

TEST_F(Admission, ThirdChallengeBeforeLoginClosesAndBothProofsCarryOneEphemeralKey) {
    auto client = audioClient();
    auto first = client->requestIdentity();
    auto second = client->requestIdentity();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->hostEphemeralPublicKey, second->hostEphemeralPublicKey);
    client->send(AuxPacketType::hostIdentityChallenge, std::vector<uint8_t>(32, 7));
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(client->packets().size(), 2u);
    EXPECT_TRUE(logContains("asked for a third identity proof before login; closing"));
}

TEST_F(Admission, FailedLoginsFromOneSourcePaceItsChecksUntilOneSucceeds) {
    server->stopForTermination();
    scripted = std::make_shared<ScriptedDirectory>();
    startServer();
    // The pause before each check, after the failures before it.
    const double expectedWaits[] = {0, 0, 0, 1, 2, 4, 8, 16};
    double lastEnd = platform::Clock::uptimeSeconds();
    for (double expected : expectedWaits) {
        auto client = audioClient();
        ASSERT_EQ(logInWith(*client, "wrong"), "login failed: code=invalid-credentials");
        const auto check = scripted->snapshot().back();
        EXPECT_NEAR(check.start - lastEnd, expected, 1e-6);
        lastEnd = check.end;
    }
    // Another source is not held back.
    auto other = audioClient("127.0.0.3");
    EXPECT_EQ(logInWith(*other, "right"), "logged in");
    EXPECT_NEAR(scripted->snapshot().back().start, lastEnd, 1e-6);

    // After eight failures the pause is 30 s: a login that waits that long
    // meets the 30 s deadline first, and its password is never checked.
    auto late = audioClient();
    EXPECT_EQ(logInWith(*late, "right"), "closed");
    EXPECT_TRUE(logContains("did not log in within 30 s; closing"));
    EXPECT_EQ(scripted->snapshot().size(), 9u);

    // Pacing lets the next one through; its success clears the count.
    advance(1);
    auto patient = audioClient();
    EXPECT_EQ(logInWith(*patient, "right"), "logged in");
    auto again = audioClient();
    EXPECT_EQ(logInWith(*again, "wrong"), "login failed: code=invalid-credentials");
    EXPECT_NEAR(scripted->snapshot().back().start, scripted->snapshot()[9].end, 1e-6);
}

TEST_F(Admission, TwoSourcesCheckAtOnceWhileOneSourceWaitsItsTurn) {
    server->stopForTermination();
    scripted = std::make_shared<ScriptedDirectory>();
    scripted->delaySeconds = 2;  // a directory's delay on every answer
    // The first check lets the others reach the directory before it ends,
    // as they would while it waits for its answer.
    bool gated = false;
    scripted->gate = [&] {
        if (std::exchange(gated, true)) return;
        runUntil([&] { return scripted->snapshot().size() >= 1; }, 5);
    };
    startServer();
    auto a1 = audioClient("127.0.0.2");
    auto a2 = audioClient("127.0.0.2");
    auto b1 = audioClient("127.0.0.3");
    for (auto* c : {a1.get(), a2.get(), b1.get()}) ASSERT_TRUE(c->requestIdentity());
    a1->send(AuxPacketType::viewerLogin, a1->sealedLogin({consoleUser, "right-a1", "A", std::nullopt}));
    b1->send(AuxPacketType::viewerLogin, b1->sealedLogin({consoleUser, "right-b1", "B", std::nullopt}));
    a2->send(AuxPacketType::viewerLogin, a2->sealedLogin({consoleUser, "right-a2", "A", std::nullopt}));
    for (auto* c : {a1.get(), b1.get(), a2.get()}) c->flush();
    for (auto* c : {a1.get(), b1.get(), a2.get()}) ASSERT_TRUE(c->waitForPacket(AuxPacketType::hostSessionInfo));

    std::map<std::string, ScriptedDirectory::Check> checks;
    for (const auto& c : scripted->snapshot()) checks[c.password] = c;
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_LT(checks["right-b1"].start, checks["right-a1"].end);   // two sources at once
    EXPECT_GE(checks["right-a2"].start, checks["right-a1"].end);   // one source in turn
}

TEST_F(Admission, TerminationSkipsTheReceiveWorkQueuedAheadOfIt) {
    auto viewer = audioClient();
    ASSERT_TRUE(viewer->logIn(consoleUser, password, "Viewer"));
    auto stranger = videoClient();
    ASSERT_TRUE(waitForSessions(1, 1));
    const size_t packetsBefore = viewer->packets().size();
    // 10,000 challenges, each a signature if answered, and one more from a
    // connection that has not logged in.
    const auto challenge = makeAuxPacket(AuxPacketType::hostIdentityChallenge, 0, std::vector<uint8_t>(32, 5), 0);
    std::vector<uint8_t> flood;
    for (int i = 0; i < 10'000; ++i) flood.insert(flood.end(), challenge.begin(), challenge.end());
    const size_t queuedBefore = runtime->pendingCount();
    viewer->sendRaw(flood);
    stranger->sendRaw(challenge);
    viewer->flush();
    stranger->flush();
    // The socket thread queues the receive work; nothing runs it until the
    // test drives the runtime, here inside stopForTermination().
    for (long spins = 0; runtime->pendingCount() < queuedBefore + 2; ++spins) {
        ASSERT_LT(spins, 100'000'000L) << "the packets never arrived";
        std::this_thread::yield();
    }
    server->stopForTermination();
    EXPECT_TRUE(viewer->waitClosed());
    EXPECT_TRUE(stranger->waitClosed());
    runUntilIdle();
    EXPECT_EQ(viewer->packets().size(), packetsBefore);
    EXPECT_TRUE(stranger->packets().empty());
    EXPECT_TRUE(logContains("aux: server stopped; closed 2 Viewer connection(s)"));
    EXPECT_FALSE(logContains("before login"));
}

}  // namespace
