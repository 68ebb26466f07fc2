/*
 * Applies the aux server's admission policy: it counts connections before and after login, paces
 * password checks by address and by /64, and limits how many pre-login lines reach the log.
 * admit() sweeps dead logged-in entries, applies the logged-in caps by exact peer, then the early
 * drop, and only then hands the connection to the waiting room, with holders() deciding whose
 * share it takes. logIn() moves a connection out of the room into loggedIn_. Password checks run
 * as nextCheck, then checkStarted, then checkFinished; the last of these updates the machines_
 * records that holderOf and checkMayStartAtNs read. takeSecondSummary is the once-a-second step
 * that resets the line allowance and clears the counters.
 */
#include "HostApp/AuxServer/AuxAdmission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Platform/Security/Crypto.h"

namespace {

// Packs 8 bytes from the platform's random source into one 64-bit seed, first byte highest. The
// engine sits behind a shared_ptr, so every copy of the returned function draws from one stream.
AuxAdmission::RandomSource systemRandom() {
    auto seed = platform::crypto::randomBytes(8);
    uint64_t value = 0;
    for (uint8_t b : seed) value = (value << 8) | b;
    auto engine = std::make_shared<std::mt19937_64>(value);
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

// A null connection counts as gone, and so does one that failed or was cancelled; every other
// state counts as live.
bool isLive(const std::shared_ptr<platform::TcpConnection>& connection) {
    if (!connection) return false;
    auto state = connection->state();
    return state != platform::ConnectionState::failed && state != platform::ConnectionState::cancelled;
}

}  // namespace

// The ledger is built from this->peer because the parameter has already been moved from by then;
// peer is declared first, so it is initialised first.
AuxPeerAccount::AuxPeerAccount(std::string peer, size_t workBudgetBytes)
    : peer(std::move(peer)),
      ledger(std::make_shared<platform::WorkLedger>(this->peer, workBudgetBytes)),
      turns(std::make_shared<platform::ReceiveTurnBudget>()) {}

// The ledger is cancelled first, and only then is onGone, if set, given the peer's name.
AuxPeerAccount::~AuxPeerAccount() {
    ledger->cancel();
    if (onGone) onGone(peer);
}

// An empty random source is replaced by the seeded one. checkSlots is clamped to [1,
// maxPasswordCheckSlots], so 0 becomes 1 and 100 becomes 16.
AuxAdmission::AuxAdmission(RandomSource random, size_t byteTotalBytes, size_t checkSlots)
    : random_(random ? std::move(random) : systemRandom()),
      byteTotal_(std::make_shared<platform::HostByteTotal>(byteTotalBytes, maxLoggedInConnections)),
      checkSlots_(std::clamp<size_t>(checkSlots, 1, maxPasswordCheckSlots)) {}

std::string AuxAdmission::sourceOf(const std::string& address) {
    in6_addr v6{};
    // A string with no colon, or one that does not parse as IPv6 (IPv4 or anything else), is
    // returned unchanged.
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    char text[INET6_ADDRSTRLEN] = {};
    // One peer, whichever family its connection came in on.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return text;
    }
    // The canonical spelling, so that one address is one peer however it
    // was written.
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return text;
}

std::string AuxAdmission::machineOf(const std::string& address) {
    const std::string peer = sourceOf(address);
    in6_addr v6{};
    if (peer.find(':') == std::string::npos || inet_pton(AF_INET6, peer.c_str(), &v6) != 1) return peer;
    // Zeroes the low eight bytes, so 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64. IPv4 comes
    // back as itself, because sourceOf has already unmapped mapped addresses.
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

std::string AuxAdmission::holderOf(const std::string& address) const {
    const std::string peer = sourceOf(address);
    const std::string machine = machineOf(address);
    auto it = machines_.find(machine);
    // For IPv4 the machine equals the peer, so an IPv4 address is always its own holder; so is any
    // address whose /64 has no record.
    if (machine == peer || it == machines_.end()) return peer;
    // As checkMayStartAtNs paces: an address that failed with its /64, one
    // that did not only once the /64 fails from as many addresses as a
    // machine rotating them, unless it proved itself: a few mistyping
    // neighbours take no colleague's place in the room.
    const MachineRecord& record = it->second;
    std::map<std::string, size_t> failing;
    for (const auto& [atNs, from] : record.failures) failing[from]++;
    if (failing.contains(peer)) return machine;
    // Example: with failures from four distinct addresses, a neighbour that never failed and is
    // not proven is held as the /64; with only three failing addresses it stays its own holder.
    if (failing.size() >= failingAddressesBeforeRotationPacing && !record.provenNs.contains(peer)) return machine;
    return peer;
}

AuxWaitingRoom::HolderOf AuxAdmission::holders() const {
    return [this](const std::string& address) { return holderOf(address); };
}

// Example: 48 pending gives 0.3 + 0.7 × 16/32 = 0.65; 32 pending gives exactly 0.3.
double AuxAdmission::earlyDropProbability(size_t pending) {
    if (pending < earlyDropThreshold) return 0;
    if (pending >= maxPendingConnections) return 1;
    return earlyDropMinimum + (1 - earlyDropMinimum) * static_cast<double>(pending - earlyDropThreshold) /
                                  static_cast<double>(maxPendingConnections - earlyDropThreshold);
}

size_t AuxAdmission::passwordCheckSlotsFor(size_t processors) {
    return std::clamp<size_t>(processors, 1, maxPasswordCheckSlots);
}

// Example: 3 failures give 1 s, 4 give 2 s and 7 give 16 s; 8 would give 32 s and is capped at 30.
// At 16 or more doublings the cap is returned without calling ldexp.
double AuxAdmission::pacingDelaySeconds(size_t failures) {
    if (failures < failuresBeforePacing) return 0;
    const size_t doublings = failures - failuresBeforePacing;
    if (doublings >= 16) return maxPacingSeconds;
    return std::min(maxPacingSeconds, std::ldexp(1.0, static_cast<int>(doublings)));
}

// --- Connections ---------------------------------------------------------------------

void AuxAdmission::sweep() {
    // Drops every entry whose connection has expired, failed or been cancelled.
    std::erase_if(loggedIn_, [](const Pending& p) { return !isLive(p.connection.lock()); });
}

std::optional<AuxAdmission::Verdict> AuxAdmission::loggedInCapFor(const std::string& peer) {
    // The total cap is checked first, so a full Host reports the total cap even when the peer is
    // also at its own share.
    if (loggedIn_.size() >= maxLoggedInConnections) return Verdict::overLoggedInTotalCap;
    const auto fromPeer =
        std::count_if(loggedIn_.begin(), loggedIn_.end(), [&](const Pending& p) { return p.owner == peer; });
    if (static_cast<size_t>(fromPeer) >= maxLoggedInPerSource) return Verdict::overLoggedInSourceCap;
    return std::nullopt;
}

AuxAdmission::Verdict AuxAdmission::admit(const std::shared_ptr<platform::TcpConnection>& connection,
                                          const std::string& address,
                                          std::shared_ptr<platform::TcpConnection>* displaced) {
    // Sweeping first keeps closed logged-in connections from counting against the caps below.
    sweep();
    const size_t pending = pending_.count();
    Verdict verdict = Verdict::admitted;
    // A peer whose logged-in connections fill its share could not log this
    // one in: it is refused before it costs a login.
    if (auto cap = loggedInCapFor(sourceOf(address))) {
        verdict = *cap;
    } else if (pending < maxPendingConnections && pending >= earlyDropThreshold &&
               random_() < earlyDropProbability(pending) && !pending_.wouldTakeAPlace(address, holders())) {
        // The early drop thins those holding the most; any other newcomer is
        // let in, as it would be when full.
        verdict = Verdict::droppedEarly;
    } else {
        // Reached below the threshold, when the random draw is at or above the drop probability,
        // when the newcomer would take a place, or once pending reaches the cap. In that last case
        // the room itself refuses or displaces.
        auto entry = pending_.enter(connection, address, holders());
        if (entry.outcome == AuxWaitingRoom::Outcome::overTotalCap) verdict = Verdict::overTotalCap;
        if (entry.outcome == AuxWaitingRoom::Outcome::overMachineCap) verdict = Verdict::overMachineCap;
        // A displaced connection goes to the caller when a pointer is given and is cancelled here
        // otherwise. The verdict stays admitted even though another connection lost its place.
        if (entry.displaced && displaced) {
            *displaced = std::move(entry.displaced);
        } else if (entry.displaced) {
            entry.displaced->cancel();
        }
    }
    // Only refusals are counted, so every key in refusals_ has a name in takeSecondSummary.
    if (verdict != Verdict::admitted) refusals_[verdict]++;
    return verdict;
}

void AuxAdmission::progressed(const platform::TcpConnection* connection, const std::string& address) {
    // Skipped while the address has failuresBeforePacing failures of its own, so such a login's
    // place can still go to a newcomer.
    if (!pacedByItsOwnFailures(address)) pending_.progressed(connection);
}

// Being const, it reads the failures as they were last pruned and does not call forgetOldFailures
// itself.
bool AuxAdmission::pacedByItsOwnFailures(const std::string& address) const {
    auto it = machines_.find(machineOf(address));
    if (it == machines_.end()) return false;
    const std::string exact = sourceOf(address);
    const auto own = std::count_if(it->second.failures.begin(), it->second.failures.end(),
                                   [&](const auto& failure) { return failure.second == exact; });
    return static_cast<size_t>(own) >= failuresBeforePacing;
}

void AuxAdmission::release(const platform::TcpConnection* connection) {
    pending_.leave(connection);
    // Entries match by raw pointer, so this works after the connection's last shared_ptr is gone;
    // an unknown pointer removes nothing.
    std::erase_if(loggedIn_, [connection](const Pending& p) { return p.key == connection; });
}

AuxAdmission::Verdict AuxAdmission::logIn(const std::shared_ptr<platform::TcpConnection>& connection,
                                          const std::string& address) {
    sweep();
    // Releasing first takes the connection out of the room and drops any earlier logged-in entry
    // for it, so a repeated logIn never counts it twice. A refused connection has already left the
    // room.
    release(connection.get());
    const std::string peer = sourceOf(address);
    if (auto cap = loggedInCapFor(peer)) {
        refusals_[*cap]++;
        return *cap;
    }
    // The raw pointer is kept as the key for release(), and the weak pointer lets sweep() notice
    // when the connection has closed.
    loggedIn_.push_back({connection, connection.get(), peer});
    return Verdict::admitted;
}

size_t AuxAdmission::loggedInCount() {
    sweep();
    return loggedIn_.size();
}

size_t AuxAdmission::loggedInCountFrom(const std::string& address) {
    sweep();
    const std::string peer = sourceOf(address);
    return std::count_if(loggedIn_.begin(), loggedIn_.end(), [&](const Pending& p) { return p.owner == peer; });
}

std::shared_ptr<AuxPeerAccount> AuxAdmission::accountFor(const std::string& address,
                                                         const std::function<void(const std::string& peer)>& onGone) {
    // Peers whose connections have all gone are forgotten, so the table
    // holds only the peers connected now.
    std::erase_if(accounts_, [](const auto& entry) { return entry.second.expired(); });
    const std::string peer = sourceOf(address);
    // operator[] inserts an empty weak slot for a new peer, which lock() then reports as no
    // account.
    auto& slot = accounts_[peer];
    auto account = slot.lock();
    if (!account) {
        // Both shared totals are keyed by machineOf, so the addresses of one /64 draw on one part.
        // onGone is set only when the account is made; a later caller's onGone is ignored.
        slot = account = std::make_shared<AuxPeerAccount>(peer, workBudgetBytesPerPeer);
        account->ledger->shareTotal(byteTotal_, machineOf(address));
        account->ledger->shareHostWide(platform::WorkLedger::Held::batches, batchPlaces_, machineOf(address));
        account->onGone = onGone;
    }
    return account;
}

// Expired entries are skipped here, not erased; accountFor erases them.
std::vector<std::shared_ptr<AuxPeerAccount>> AuxAdmission::liveAccounts() {
    std::vector<std::shared_ptr<AuxPeerAccount>> live;
    for (const auto& [peer, weak] : accounts_)
        if (auto account = weak.lock()) live.push_back(std::move(account));
    return live;
}

size_t AuxAdmission::pendingCount() { return pending_.count(); }

// Counts by holder, so an address held as its /64 reports the whole /64's pending connections.
size_t AuxAdmission::pendingCountFrom(const std::string& address) { return pending_.countOf(holderOf(address)); }

// --- Password checks --------------------------------------------------------------------

void AuxAdmission::forgetOldFailures(MachineRecord& record, uint64_t nowNs) {
    // 600 s is 6e11 ns. checkFinished appends failures in time order, so popping from the front
    // can stop at the first one still inside the window.
    const auto window = static_cast<uint64_t>(failureWindowSeconds * 1e9);
    while (!record.failures.empty() && record.failures.front().first + window <= nowNs) record.failures.pop_front();
    std::erase_if(record.provenNs, [&](const auto& proven) { return proven.second + window <= nowNs; });
}

std::optional<uint64_t> AuxAdmission::checkMayStartAtNs(const std::string& address, uint64_t nowNs) {
    // The Host-wide slot limit applies before anything else, even to a machine with no record.
    if (checksRunning_ >= checkSlots_) return std::nullopt;
    auto it = machines_.find(machineOf(address));
    // A machine with no record has neither failures nor running checks, so the check may start
    // now.
    if (it == machines_.end()) return nowNs;
    MachineRecord& record = it->second;
    const std::string exact = sourceOf(address);
    // Only one check runs at a time for each exact address.
    if (record.running.contains(exact)) return std::nullopt;
    forgetOldFailures(record, nowNs);
    const bool proven = record.provenNs.contains(exact);
    // An address that gave a right password is not held by those that have
    // not: their burst is bounded, its checks are not.
    const auto unproven = static_cast<size_t>(std::count_if(
        record.running.begin(), record.running.end(), [](const auto& running) { return !running.second; }));
    // Proven addresses are exempt from the limit of passwordChecksPerMachine unproven checks
    // running on one /64.
    if (!proven && unproven >= passwordChecksPerMachine) return std::nullopt;
    // Its own failures pace the address.
    size_t own = 0;
    uint64_t ownLastNs = 0;
    std::map<std::string, size_t> byAddress;
    uint64_t lastNs = 0;
    for (const auto& [atNs, from] : record.failures) {
        if (from == exact) {
            own++;
            ownLastNs = atNs;
        }
        byAddress[from]++;
        lastNs = atNs;
    }
    uint64_t startNs = nowNs;
    // Example: with 4 failures of its own, the last at t, the address starts no earlier than t + 2
    // s.
    if (own > 0) startNs = std::max(startNs, ownLastNs + static_cast<uint64_t>(pacingDelaySeconds(own) * 1e9));
    // Failing from several addresses, the /64 is one source to those of its
    // addresses that failed, and, once it fails from many as a machine
    // rotating its addresses does, to all that have not shown they know
    // the password: one check at a time, paced by what its addresses
    // failed together. A neighbour's few typos hold back no colleague.
    const size_t failingAddresses = byAddress.size();
    // Example: an address that failed itself is paced with its /64 once two addresses have failed;
    // an address that never failed is paced with it only once four have.
    const bool paceAsOne = own > 0 ? failingAddresses >= failingAddressesBeforeMachinePacing
                                   : failingAddresses >= failingAddressesBeforeRotationPacing;
    if (!proven && paceAsOne) {
        // Paced as one, the /64 runs at most one unproven check at a time.
        if (unproven > 0) return std::nullopt;
        size_t together = 0;
        // Each address counts for at most 3. Example: A with 10 failures and B with 1 give 4, so
        // the next check waits 2 s after the /64's latest failure.
        for (const auto& [from, count] : byAddress) together += std::min(count, failuresBeforePacing);
        startNs = std::max(startNs, lastNs + static_cast<uint64_t>(pacingDelaySeconds(together) * 1e9));
    }
    return startNs;
}

std::optional<size_t> AuxAdmission::nextCheck(const std::vector<std::string>& waitingAddresses, uint64_t nowNs,
                                              std::optional<uint64_t>& wakeAtNs) {
    // The first waiting login of each address, grouped by machine.
    std::map<std::string, std::map<std::string, size_t>> firstOf;
    // try_emplace keeps the lowest index for each address, which is its first waiting login.
    for (size_t i = 0; i < waitingAddresses.size(); ++i)
        firstOf[machineOf(waitingAddresses[i])].try_emplace(sourceOf(waitingAddresses[i]), i);
    // Keys after `last` first, then the rest: the next turn of a round robin.
    auto inTurn = [](const auto& map, const std::string& last) {
        // Example: with keys a, b, c and last b, the order is c, a, b. With an empty last, every
        // key comes out in order.
        std::vector<typename std::decay_t<decltype(map)>::const_iterator> order;
        for (auto it = map.upper_bound(last); it != map.end(); ++it) order.push_back(it);
        for (auto it = map.begin(); it != map.end() && it->first <= last; ++it) order.push_back(it);
        return order;
    };
    for (auto machine : inTurn(firstOf, checkTurns_.machine)) {
        for (auto address : inTurn(machine->second, checkTurns_.addressOf[machine->first])) {
            auto startAt = checkMayStartAtNs(address->first, nowNs);
            // Keeps the earliest future start seen, and keeps any earlier value the caller passed
            // in, so the caller resets wakeAtNs before the call.
            if (startAt && *startAt > nowNs) wakeAtNs = std::min(wakeAtNs.value_or(*startAt), *startAt);
            if (!startAt || *startAt > nowNs) continue;
            // The turns move only when a check is chosen, so a round that starts nothing leaves
            // the rotation where it was.
            checkTurns_.machine = machine->first;
            checkTurns_.addressOf[machine->first] = address->first;
            return address->second;
        }
    }
    // Turns of machines with nobody waiting are forgotten.
    std::erase_if(checkTurns_.addressOf, [&](const auto& turn) { return !firstOf.contains(turn.first); });
    return std::nullopt;
}

void AuxAdmission::checkStarted(const std::string& address) {
    // operator[] creates the machine's record if needed, so a later checkMayStartAtNs sees the
    // running check.
    auto& record = machines_[machineOf(address)];
    const std::string exact = sourceOf(address);
    // Whether the address was proven is fixed when the check starts, so the unproven count does
    // not change while it runs.
    record.running[exact] = record.provenNs.contains(exact);
    checksRunning_++;
}

void AuxAdmission::checkFinished(const std::string& address, platform::CredentialCheck verdict, uint64_t nowNs) {
    auto it = machines_.find(machineOf(address));
    const std::string exact = sourceOf(address);
    // An address with no running check changes nothing, so a repeated finish never decrements
    // checksRunning_ twice.
    if (it == machines_.end() || it->second.running.erase(exact) == 0) return;
    checksRunning_--;
    MachineRecord& record = it->second;
    if (verdict == platform::CredentialCheck::valid) {
        // A right password clears only this address's failures; its neighbours' failures stay.
        std::erase_if(record.failures, [&](const auto& failure) { return failure.second == exact; });
        record.provenNs[exact] = nowNs;
    }
    // Any verdict other than valid or invalid records nothing, though the running check is still
    // released.
    if (verdict == platform::CredentialCheck::invalid) record.failures.emplace_back(nowNs, exact);
    // Machines with nothing to remember are forgotten, so the table only
    // holds those failing now.
    for (auto entry = machines_.begin(); entry != machines_.end();) {
        // Every machine is pruned on each finish. A record stays while any running check, failure
        // or proof remains.
        forgetOldFailures(entry->second, nowNs);
        if (entry->second.running.empty() && entry->second.failures.empty() && entry->second.provenNs.empty()) {
            entry = machines_.erase(entry);
        } else {
            ++entry;
        }
    }
}

// --- Log ---------------------------------------------------------------------------------------

bool AuxAdmission::mayLogPreLoginEnd(const std::string& reason) {
    // The allowance is reset by takeSecondSummary, so the count runs from one summary to the next.
    if (linesThisSecond_ < preLoginLinesPerSecond) {
        linesThisSecond_++;
        return true;
    }
    quietEnds_[reason]++;
    return false;
}

void AuxAdmission::countAcceptFailures(uint64_t count, const std::string& lastError) {
    // A zero count returns early, so an empty error never overwrites the last recorded one.
    if (count == 0) return;
    acceptFailures_ += count;
    lastAcceptError_ = lastError;
}

std::optional<std::string> AuxAdmission::takeSecondSummary() {
    // The line allowance is reset even when no summary is returned.
    linesThisSecond_ = 0;
    uint64_t refused = acceptFailures_;
    for (const auto& [verdict, count] : refusals_) refused += count;
    uint64_t quiet = 0;
    for (const auto& [reason, count] : quietEnds_) quiet += count;
    if (refused == 0 && quiet == 0) return std::nullopt;

    auto list = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
        return out;
    };
    std::string line = "aux: ";
    if (refused > 0) {
        // Built once, on the first second that has refusals. at() finds a name for every verdict
        // that refusals_ can hold.
        static const std::map<Verdict, std::string> names{
            {Verdict::overTotalCap, "over the cap of " + std::to_string(maxPendingConnections)},
            {Verdict::overMachineCap, "over " + std::to_string(maxPendingPerMachine) + " from one machine"},
            {Verdict::droppedEarly, "dropped early"},
            {Verdict::overLoggedInTotalCap, "over the cap of " + std::to_string(maxLoggedInConnections) + " logged in"},
            {Verdict::overLoggedInSourceCap, "over " + std::to_string(maxLoggedInPerSource) + " logged in from one source"},
        };
        std::vector<std::string> parts;
        for (const auto& [verdict, count] : refusals_) parts.push_back(std::to_string(count) + " " + names.at(verdict));
        if (acceptFailures_ > 0)
            parts.push_back(std::to_string(acceptFailures_) + " failed accept(s): " + lastAcceptError_);
        line += "refused " + std::to_string(refused) + " connection(s) in the last second (" + list(parts) + ")";
    }
    if (quiet > 0) {
        std::vector<std::string> parts;
        for (const auto& [reason, count] : quietEnds_) parts.push_back(std::to_string(count) + " " + reason);
        // Example line: "aux: refused 3 connection(s) in the last second (2 dropped early, 1
        // failed accept(s): …); 4 more connection(s) ended before login (4 <reason>)".
        line += std::string(refused > 0 ? "; " : "") + std::to_string(quiet) +
                " more connection(s) ended before login (" + list(parts) + ")";
    }
    // The counters need clearing only when a line is built; when nothing was counted they are
    // already empty.
    refusals_.clear();
    acceptFailures_ = 0;
    lastAcceptError_.clear();
    quietEnds_.clear();
    return line;
}
