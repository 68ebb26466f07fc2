// The places before login, driven step by step from many addresses (IPv4
// ones, neighbours of one /64 and a second /64): admissions, logins sent,
// leaves, logins done and password checks that pass or fail. After every
// step the rules hold: a newcomer whose holder holds nothing is let in
// while some place waits for nothing, nobody whose login is on its way is
// displaced, the caps hold, and the room counts exactly the places alive.
//
// Each input byte pair is one step: the kind, then whom it concerns.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HostApp/AuxServer/AuxAdmission.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string addressOf(uint8_t n) {
    switch (n % 4) {
        case 0: return "10.0.0." + std::to_string(n % 48);
        case 1: return "2001:db8:1:1::" + std::to_string(n % 40 + 1);
        case 2: return "2001:db8:2:2::" + std::to_string(n % 8 + 1);
        default: return "::ffff:10.0.0." + std::to_string(n % 6);
    }
}

struct Place {
    std::shared_ptr<platform::TcpConnection> connection;
    std::string address;
    bool progressed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A draw from the input: the early drop takes its chances too.
    uint8_t draw = 0;
    AuxAdmission admission([&draw] { return double(draw) / 256.0; });
    // In arrival order, as the room keeps them.
    std::vector<Place> places;
    std::vector<std::shared_ptr<platform::TcpConnection>> loggedIn;
    // The addresses of each machine that ever gave a wrong password: told
    // apart from the admission's own counting, so that the rule of holders
    // is checked against more than itself.
    std::map<std::string, std::set<std::string>> everFailed;
    // Wrong passwords of each address since its last right one.
    std::map<std::string, size_t> ownFailures;
    uint64_t nowNs = 0;

    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t kind = data[i] % 6, who = data[i + 1];
        nowNs += 250'000'000;
        if (kind == 0 || kind == 1) {
            draw = who;
            const std::string address = addressOf(uint8_t(who * 7 + kind));
            const std::string holder = admission.holderOf(address);
            // An address that never failed counts apart until its /64 fails
            // from as many addresses as a machine rotating them.
            const auto& failed = everFailed[AuxAdmission::machineOf(address)];
            if (!failed.contains(AuxAdmission::sourceOf(address)) &&
                failed.size() < AuxAdmission::failingAddressesBeforeRotationPacing)
                check(holder == AuxAdmission::sourceOf(address));
            std::map<std::string, size_t> held;
            bool idle = false;
            for (const auto& p : places) {
                held[admission.holderOf(p.address)]++;
                idle = idle || !p.progressed;
            }
            auto connection = platform::TcpConnection::connect("127.0.0.1", 9);
            std::shared_ptr<platform::TcpConnection> displaced;
            const auto verdict = admission.admit(connection, address, &displaced);
            const bool loggedInFull = loggedIn.size() >= AuxAdmission::maxLoggedInConnections ||
                                      admission.loggedInCountFrom(address) >= AuxAdmission::maxLoggedInPerSource;
            // A newcomer holding nothing is let in while a place is free
            // or one waits for nothing.
            if (held[holder] == 0 && !loggedInFull && (places.size() < AuxAdmission::maxPendingConnections || idle))
                check(verdict == AuxAdmission::Verdict::admitted);
            if (displaced) {
                check(verdict == AuxAdmission::Verdict::admitted);
                bool found = false;
                for (auto it = places.begin(); it != places.end(); ++it) {
                    if (it->connection != displaced) continue;
                    // Never a login on its way; never a holder holding fewer.
                    check(!it->progressed);
                    check(held[admission.holderOf(it->address)] >= held[holder]);
                    places.erase(it);
                    found = true;
                    break;
                }
                check(found);
            } else if (verdict == AuxAdmission::Verdict::admitted) {
                check(places.size() < AuxAdmission::maxPendingConnections);
            }
            if (verdict == AuxAdmission::Verdict::admitted) {
                places.push_back({connection, address, false});
                check(admission.pendingCountFrom(address) <= AuxAdmission::maxPendingPerMachine);
            }
        } else if (!places.empty() && kind == 2) {
            // Its login request arrives.
            auto& p = places[who % places.size()];
            admission.progressed(p.connection.get(), p.address);
            // Unless its own mistakes pace it: such a login waits for
            // nothing the Host owes it.
            p.progressed = ownFailures[AuxAdmission::sourceOf(p.address)] < AuxAdmission::failuresBeforePacing;
        } else if (!places.empty() && kind == 3) {
            // It closes, or is dropped.
            auto& p = places[who % places.size()];
            if (who & 1) {
                p.connection->cancel();
            } else {
                admission.release(p.connection.get());
            }
            places.erase(places.begin() + std::ptrdiff_t(who % places.size()));
        } else if (!places.empty() && kind == 4) {
            // Its password is checked: a right one logs it in, a wrong one
            // counts against its address and closes it.
            const size_t index = who % places.size();
            auto p = places[index];
            places.erase(places.begin() + std::ptrdiff_t(index));
            admission.checkStarted(p.address);
            const bool right = who & 2;
            if (!right) everFailed[AuxAdmission::machineOf(p.address)].insert(AuxAdmission::sourceOf(p.address));
            ownFailures[AuxAdmission::sourceOf(p.address)] = right ? 0 : ownFailures[AuxAdmission::sourceOf(p.address)] + 1;
            admission.checkFinished(p.address,
                                    right ? platform::CredentialCheck::valid : platform::CredentialCheck::invalid,
                                    nowNs);
            if (right && admission.logIn(p.connection, p.address) == AuxAdmission::Verdict::admitted) {
                loggedIn.push_back(p.connection);
            } else {
                p.connection->cancel();
                admission.release(p.connection.get());
            }
        } else if (!loggedIn.empty() && kind == 5) {
            auto& c = loggedIn[who % loggedIn.size()];
            c->cancel();
            admission.release(c.get());
            loggedIn.erase(loggedIn.begin() + std::ptrdiff_t(who % loggedIn.size()));
        }
        check(admission.pendingCount() == places.size());
        check(places.size() <= AuxAdmission::maxPendingConnections);
        check(admission.loggedInCount() == loggedIn.size());
    }
    return 0;
}
