#include "Platform/Runtime/WorkLedger.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Network/Network.h"
#include "Platform/Runtime/Clock.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/RoomWaiters.h"

namespace platform {

namespace {
thread_local std::shared_ptr<WorkLedger> tlsCurrentLedger;
thread_local std::shared_ptr<WorkLedger::Reserve> tlsCurrentReserve;

// The process's descriptor table is one, whoever holds its entries: what
// all peers hold together, and the total the Host set for it.
std::atomic<size_t> hostDescriptorsHeldNow{0};
std::atomic<size_t> hostDescriptorTotalNow{SIZE_MAX};
std::atomic<size_t> hostDescriptorsKeptNow{0};
std::atomic<size_t> hostDescriptorsKeptForMovesNow{0};
// Of what Reserves hold, what lies beyond the work's part: the part kept
// for moves in use. Reserves are taken one at a time, so that two never
// both count on the same room of it.
std::mutex hostMovesMutex;
std::atomic<size_t> hostMovesBeyondWork{0};

// What of `held` lies in the work's part (and the connections' beyond it).
size_t heldOutsideMoves(size_t held) {
    return held - std::min(held, hostMovesBeyondWork.load(std::memory_order_acquire));
}

// Who asks for descriptors of the Host-wide total: a peer's work, which
// leaves the parts kept for connections and for moves alone; a logged-in
// connection's socket, which may take any (the logged-in connections are
// no more than the part kept for them); and room for a copy's moves, which
// beyond the work's part may hold the part kept for moves, and no more.
// However full the total is of work that waits, on a person or on room,
// copies are then saved one after another, and logins still get in.
enum class DescriptorUse { work, connection, moves };

size_t hostWorkPart() {
    const size_t total = hostDescriptorTotalNow.load(std::memory_order_acquire);
    const size_t connections = hostDescriptorsKeptNow.load(std::memory_order_acquire);
    const size_t kept = hostDescriptorsKeptForMovesNow.load(std::memory_order_acquire);
    return total - std::min(total, connections + kept);
}

// Of `more` for moves with `held` held now, what would lie beyond the
// work's part; nothing when the rest does not fit the work's part (under
// hostMovesMutex). The part kept for moves is taken first: what a save
// takes of the work's part is its machine's, and a machine that holds
// little of it (a newcomer's part) would otherwise find its own next copy
// refused while its last one is saved.
std::optional<size_t> hostMovesBeyondWorkFor(size_t held, size_t more) {
    const size_t total = hostDescriptorTotalNow.load(std::memory_order_acquire);
    const size_t kept = hostDescriptorsKeptForMovesNow.load(std::memory_order_acquire);
    const size_t work = hostWorkPart();
    const size_t used = hostMovesBeyondWork.load(std::memory_order_acquire);
    const size_t beyond = std::min(more, kept - std::min(kept, used));
    if (more - beyond > work - std::min(work, heldOutsideMoves(held)) || more > total - std::min(total, held))
        return std::nullopt;
    return beyond;
}

bool hostHasRoomFor(size_t held, size_t more, DescriptorUse use) {
    switch (use) {
        case DescriptorUse::work: {
            const size_t work = hostWorkPart();
            return more <= work - std::min(work, heldOutsideMoves(held));
        }
        case DescriptorUse::connection: {
            const size_t total = hostDescriptorTotalNow.load(std::memory_order_acquire);
            return more <= total - std::min(total, held);
        }
        case DescriptorUse::moves: {
            std::lock_guard lock(hostMovesMutex);
            return hostMovesBeyondWorkFor(held, more).has_value();
        }
    }
    return false;
}

// What each machine's peers hold of the work's part of the total (not
// their logged-in connections' sockets, nor room for moves in the part
// kept for it): a machine may take any number of addresses, so a few
// machines holding files mid-copy, or at a question, would otherwise take
// the whole total and leave another machine's copies and listings none.
// Never destroyed, so that a thread still giving back descriptors at exit
// finds it.
struct MachineDescriptors {
    std::mutex mutex;
    std::map<std::string, size_t> held;
    // All machines' together.
    size_t total = 0;
};
MachineDescriptors& machineDescriptors() {
    static auto* machines = new MachineDescriptors;
    return *machines;
}

// Under machineDescriptors().mutex. As with batch places, a machine takes
// more only while it holds less than its share: the work's part divided
// among the machines holding some and one more, a newcomer's. Shares
// shrink as machines come, though, and what each took within its share
// when it came stays held: machines coming one after another would take
// files/2, files/3, ... and together all of it. So every take also leaves
// free what a newcomer's part is once it is counted: machines coming in
// turn hold at most the part less a newcomer's, and the next always finds
// room. A peer with no machine (none shares a total) has no share to keep
// to.
bool withinMachineShareLocked(const std::string& machine, size_t more) {
    const size_t total = hostDescriptorTotalNow.load(std::memory_order_acquire);
    if (machine.empty() || total == SIZE_MAX || more == 0) return true;
    const size_t files = hostWorkPart();
    const auto& machines = machineDescriptors();
    const auto it = machines.held.find(machine);
    const size_t holds = it == machines.held.end() ? 0 : it->second;
    const size_t holding = machines.held.size() + (it == machines.held.end() ? 1 : 0);
    const size_t newcomers = files / (holding + 1);
    // The last of them taken while it holds less than its share.
    return (holds + more - 1) * (holding + 1) < files && machines.total + more + newcomers <= files;
}

bool withinMachineShare(const std::string& machine, size_t more) {
    std::lock_guard lock(machineDescriptors().mutex);
    return withinMachineShareLocked(machine, more);
}

void countMachineDescriptorsLocked(const std::string& machine, size_t more) {
    if (machine.empty() || more == 0) return;
    machineDescriptors().held[machine] += more;
    machineDescriptors().total += more;
}

void uncountMachineDescriptors(const std::string& machine, size_t less) {
    if (machine.empty() || less == 0) return;
    std::lock_guard lock(machineDescriptors().mutex);
    auto& held = machineDescriptors().held;
    const auto it = held.find(machine);
    if (it == held.end()) return;
    less = std::min(it->second, less);
    it->second -= less;
    machineDescriptors().total -= less;
    if (it->second == 0) held.erase(it);
}

// Counted past a take that was not refused (a place a waiter was served).
void countHostDescriptors(WorkLedger::Held kind, size_t more, const std::string& machine) {
    if (kind != WorkLedger::Held::descriptors) return;
    hostDescriptorsHeldNow.fetch_add(more, std::memory_order_acq_rel);
    std::lock_guard lock(machineDescriptors().mutex);
    countMachineDescriptorsLocked(machine, more);
}

// `ofMachine` of `less`: what was counted in its machine's share.
void uncountHostDescriptors(WorkLedger::Held kind, size_t less, const std::string& machine, size_t ofMachine) {
    if (kind != WorkLedger::Held::descriptors) return;
    hostDescriptorsHeldNow.fetch_sub(less, std::memory_order_acq_rel);
    uncountMachineDescriptors(machine, ofMachine);
}

// Work waiting for descriptors to be given back (whenDescriptorsGivenBack),
// Host-wide: a peer's may wait on another peer's. Never destroyed, so that
// a thread still giving back descriptors at exit finds it.
RoomWaiters& descriptorWaiters() {
    static auto* waiters = new RoomWaiters;
    return *waiters;
}

void dropDescriptorWaitersOf(const WorkLedger* ledger) { descriptorWaiters().withdrawAll(ledger); }

// Called after every give-back, once it is counted, so a waiter whose need
// comes to fit is woken by the give-back that made it fit, and only then: a
// peer at its own bound waits for its own to come back, not for every other
// peer's. Each goes on to a queue of the runtime's as the Host's own work,
// never run here: a give-back happens under its holder's locks (a
// connection closing its socket), which a retry may need.
void wakeThoseThatFit(RoomWaiters& waiters) {
    auto woken = waiters.takeThoseThatFit();
    if (woken.empty()) return;
    const WorkLedger::Charged nobody(nullptr);
    DispatchQueue::global(QualityOfService::utility).async([woken = std::move(woken)] {
        for (const auto& resume : woken) resume();
    });
}

void wakeDescriptorWaiters() { wakeThoseThatFit(descriptorWaiters()); }

// Work waiting for room to send to its peer (whenRoomToSend), Host-wide:
// room comes back on the peer's own account (bytes written) or on the
// total (any machine's bytes given back, parts grown). Never destroyed,
// as descriptorWaiters().
RoomWaiters& sendRoomWaiters() {
    static auto* waiters = new RoomWaiters;
    return *waiters;
}

// Run by whatever gives back room a reply may take: the peer's bytes
// written, bytes given back on the total, a machine gone from it.
void wakeSendWaiters() { wakeThoseThatFit(sendRoomWaiters()); }

// Ledgers whose readers found no room on the Host's total, one wait each,
// woken (WorkLedger::totalHasRoom) once their machine has room there again.
// Their predicates ask the total alone, never a ledger: a ledger lists
// itself under its own lock. Never destroyed, as descriptorWaiters().
RoomWaiters& totalWaiters() {
    static auto* waiters = new RoomWaiters;
    return *waiters;
}

// Whatever gave room back on the total (bytes, a place, a machine gone, the
// parts grown) runs this outside every lock: readers and replies of every
// machine with room now go on.
void wakeForTheTotal() {
    wakeSendWaiters();
    for (const auto& resume : totalWaiters().takeThoseThatFit()) resume();
}

// The same from under a lock (a connection's, closing its socket or
// letting go of the last holder): on a queue, as the Host's own work.
void wakeForTheTotalSoon() {
    if (totalWaiters().empty() && sendRoomWaiters().empty()) return;
    const WorkLedger::Charged nobody(nullptr);
    DispatchQueue::global(QualityOfService::utility).async([] { wakeForTheTotal(); });
}

// Work waiting for its peer's jobs to come back under their bounds
// (whenUnderBudget). Never destroyed, as descriptorWaiters().
RoomWaiters& budgetWaiters() {
    static auto* waiters = new RoomWaiters;
    return *waiters;
}

// Run by every job given back, outside every lock; what fits runs here, as
// the give-back's own continuation (each resumes by posting its own turn).
void wakeBudgetWaiters() {
    for (const auto& resume : budgetWaiters().takeThoseThatFit()) resume();
}

// Takes `more` of the Host-wide total, unless that would pass the part of
// it open to the asker.
bool takeHostDescriptors(size_t more, DescriptorUse use) {
    size_t held = hostDescriptorsHeldNow.load(std::memory_order_acquire);
    do {
        if (!hostHasRoomFor(held, more, use)) return false;
    } while (!hostDescriptorsHeldNow.compare_exchange_weak(held, held + more, std::memory_order_acq_rel));
    return true;
}

// For a Reserve: `more` of the part kept for moves and, past it, of the
// work's part within `machine`'s share; what it took of the former, or
// nothing when refused (under machineDescriptors().mutex).
std::optional<size_t> takeHostDescriptorsForMoves(size_t more, const std::string& machine) {
    std::lock_guard lock(hostMovesMutex);
    size_t held = hostDescriptorsHeldNow.load(std::memory_order_acquire);
    for (;;) {
        const auto beyond = hostMovesBeyondWorkFor(held, more);
        if (!beyond || !withinMachineShareLocked(machine, more - *beyond)) return std::nullopt;
        if (hostDescriptorsHeldNow.compare_exchange_weak(held, held + more, std::memory_order_acq_rel)) {
            hostMovesBeyondWork.fetch_add(*beyond, std::memory_order_acq_rel);
            return beyond;
        }
    }
}

void giveBackHostDescriptorsForMoves(size_t beyond) {
    if (beyond == 0) return;
    std::lock_guard lock(hostMovesMutex);
    hostMovesBeyondWork.fetch_sub(std::min(hostMovesBeyondWork.load(std::memory_order_acquire), beyond),
                                  std::memory_order_acq_rel);
}
}  // namespace

std::string WorkLedger::descriptorRefusal(const std::shared_ptr<WorkLedger>& ledger, const std::string& peerReason,
                                         size_t amount) {
    return refusedByHostDescriptorTotal(ledger, amount) ? "too many descriptors open on the Host" : peerReason;
}

void WorkLedger::setHostDescriptorTotal(size_t total, size_t keptForConnections, size_t keptForMoves) {
    hostDescriptorsKeptNow.store(std::min(total, keptForConnections), std::memory_order_release);
    hostDescriptorsKeptForMovesNow.store(std::min(total - std::min(total, keptForConnections), keptForMoves),
                                         std::memory_order_release);
    hostDescriptorTotalNow.store(total, std::memory_order_release);
    wakeDescriptorWaiters();
}

void WorkLedger::whenDescriptorsGivenBack(size_t amount, Work retry, std::weak_ptr<const void> owner, bool forMoves) {
    if (isCancelled()) return;
    const bool owned =
        owner.owner_before(std::weak_ptr<const void>()) || std::weak_ptr<const void>().owner_before(owner);
    const auto gone = [owner, owned] { return owned && owner.expired(); };
    // Asked with the ledger held by the waiters' pass.
    const WorkLedger* self = this;
    descriptorWaiters().add({
        machine(),
        weak_from_this(),
        [self, amount, forMoves] { return !self->isCancelled() && self->descriptorsWouldFit(amount, forMoves); },
        gone,
        [ledger = weak_from_this(), gone, retry = std::move(retry)] {
            const auto alive = ledger.lock();
            if (alive && !alive->isCancelled() && !gone()) retry();
        },
        this,
    });
    // Gone meanwhile: cancel() may have dropped its waits before this one.
    if (isCancelled()) return dropDescriptorWaitersOf(this);
    // Descriptors given back between the asker's failed take and the line
    // above found nobody waiting: once it waits, a give-back either finds
    // it or is seen here (every give-back counts before it wakes).
    if (descriptorsWouldFit(amount, forMoves)) wakeDescriptorWaiters();
}

size_t WorkLedger::descriptorWaitersForTesting() { return descriptorWaiters().size(); }

bool WorkLedger::descriptorsWouldFit(size_t amount, bool forMoves) const {
    {
        std::lock_guard lock(mutex_);
        const size_t k = static_cast<size_t>(Held::descriptors);
        if (held_[k] + amount > heldBound(Held::descriptors) || !heldWaiters_[k].empty()) return false;
    }
    // Read before the machines' lock: a ledger's own lock comes first.
    const std::string ownMachine = machine();
    if (!forMoves)
        return hostHasRoomFor(hostDescriptorsHeld(), amount, DescriptorUse::work) &&
               withinMachineShare(ownMachine, amount);
    // What of it would lie in the work's part keeps to the machine's share.
    std::lock_guard machines(machineDescriptors().mutex);
    std::lock_guard lock(hostMovesMutex);
    const auto beyond = hostMovesBeyondWorkFor(hostDescriptorsHeld(), amount);
    return beyond && withinMachineShareLocked(ownMachine, amount - *beyond);
}

size_t WorkLedger::hostDescriptorTotal() { return hostDescriptorTotalNow.load(std::memory_order_acquire); }

size_t WorkLedger::hostDescriptorsKeptForConnections() {
    return hostDescriptorsKeptNow.load(std::memory_order_acquire);
}

size_t WorkLedger::hostDescriptorsHeld() { return hostDescriptorsHeldNow.load(std::memory_order_acquire); }

bool WorkLedger::refusedByHostDescriptorTotal(const std::shared_ptr<WorkLedger>& ledger, size_t amount) {
    if (ledger && ledger->held(Held::descriptors) + amount > heldBound(Held::descriptors)) return false;
    return !hostHasRoomFor(hostDescriptorsHeld(), amount, DescriptorUse::work) ||
           (ledger && !withinMachineShare(ledger->machine(), amount));
}

WorkLedger::WorkLedger(std::string owner, size_t limitBytes, size_t maxJobs)
    : owner_(std::move(owner)), limit_(std::max<size_t>(limitBytes, 1)), maxJobs_(std::max<size_t>(maxJobs, 1)) {}

WorkLedger::~WorkLedger() {
    // A ledger let go without being cancelled takes its waits with it too.
    dropDescriptorWaitersOf(this);
    sendRoomWaiters().withdrawAll(this);
    budgetWaiters().withdrawAll(this);
    totalWaiters().withdrawAll(this);
    // What it still keeps in a pool (set aside, as no holding outlives it)
    // and its waiting go back there, cancelled or not.
    for (size_t k = 0; k < kHeldKinds; ++k) {
        if (!pools_[k]) continue;
        auto offers = pools_[k]->give(machine_, held_[k]);
        auto more = pools_[k]->stopWaiting(machine_, this);
        offers.insert(offers.end(), more.begin(), more.end());
        deliverOffers(pools_[k], std::move(offers), static_cast<Held>(k));
    }
    if (!total_) return;
    // Whatever is still told (nothing, once every holder let go) goes back.
    total_->givePlace(machine_, this);
    total_->adjust(machine_, toldTotal_, 0);
    total_->leave(machine_);
    wakeForTheTotalSoon();
}

void WorkLedger::shareTotal(std::shared_ptr<HostByteTotal> total, std::string machine) {
    std::lock_guard lock(mutex_);
    if (total_ || !total) return;
    total_ = std::move(total);
    machine_ = std::move(machine);
    total_->join(machine_);
    settleTotalLocked();
}

void WorkLedger::settleTotalLocked(Wakeup& wakeup) {
    if (!total_) return;
    const size_t holds = readBytes_ + jobBytes_ + arrivingBytes_ + placeBytes_ + placeReserved_ + sendingBytes_;
    if (holds != toldTotal_) total_->adjust(machine_, toldTotal_, holds);
    // Any machine's readers and replies may fit now.
    if (holds < toldTotal_) wakeup.totalGaveBack = true;
    toldTotal_ = holds;
}

void WorkLedger::totalHasRoom() {
    Wakeup wakeup;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.load(std::memory_order_acquire)) return;
        wakeup = wakeupLocked();
    }
    wake(std::move(wakeup));
}

size_t WorkLedger::bytesInUse() const {
    std::lock_guard lock(mutex_);
    return readBytes_ + jobBytes_ + arrivingBytes_ + placeBytes_;
}

size_t WorkLedger::arrivingBytes() const {
    std::lock_guard lock(mutex_);
    return arrivingBytes_ + placeBytes_;
}

size_t WorkLedger::jobsInUse() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

bool WorkLedger::overBudget() const {
    std::lock_guard lock(mutex_);
    return overBudgetLocked();
}

void WorkLedger::whenUnderBudget(Work resume) {
    if (isCancelled()) return;
    if (!overBudget()) return resume();
    const WorkLedger* self = this;
    budgetWaiters().add({
        machine(),
        weak_from_this(),
        [self] { return !self->isCancelled() && !self->overBudget(); },
        nullptr,
        [ledger = weak_from_this(), resume = std::move(resume)] {
            const auto alive = ledger.lock();
            if (alive && !alive->isCancelled()) resume();
        },
        this,
    });
    // Gone meanwhile: cancel() may have withdrawn its waits before this one.
    if (isCancelled()) return budgetWaiters().withdrawAll(this);
    // A job given back between looking and being listed woke nobody.
    if (!overBudget()) wakeBudgetWaiters();
}

void WorkLedger::cancel() {
    std::vector<std::deque<HeldWaiter>> droppedHeld;
    std::vector<HeldPool::Offers> offers(kHeldKinds);
    bool descriptorsGivenBack = false;
    {
        std::lock_guard lock(mutex_);
        cancelled_.store(true, std::memory_order_release);
        // Waiters hold their owners' turns, and their requests' places;
        // nobody will take them again.
        for (size_t k = 0; k < kHeldKinds; ++k) {
            droppedHeld.push_back(std::exchange(heldWaiters_[k], {}));
            // Work that was to claim a place set aside for it never will.
            const size_t unclaimed = std::min(held_[k], setAside_[k]);
            held_[k] -= unclaimed;
            uncountHostDescriptors(static_cast<Held>(k), unclaimed, machine_, unclaimed);
            descriptorsGivenBack |= static_cast<Held>(k) == Held::descriptors && unclaimed > 0;
            setAside_[k] = 0;
            if (!pools_[k]) continue;
            // A peer that leaves gives up its wait: its machine no longer
            // counts among those sharing the pool for it.
            offers[k] = pools_[k]->give(machine_, unclaimed);
            auto more = pools_[k]->stopWaiting(machine_, this);
            offers[k].insert(offers[k].end(), more.begin(), more.end());
        }
    }
    for (size_t k = 0; k < kHeldKinds; ++k)
        if (pools_[k]) deliverOffers(pools_[k], std::move(offers[k]), static_cast<Held>(k));
    // Its waits for descriptors and for room to send go with it, and what
    // it had set aside of descriptors may be another's turn.
    sendRoomWaiters().withdrawAll(this);
    budgetWaiters().withdrawAll(this);
    totalWaiters().withdrawAll(this);
    dropDescriptorWaitersOf(this);
    if (descriptorsGivenBack) wakeDescriptorWaiters();
}

std::string WorkLedger::machine() const {
    std::lock_guard lock(mutex_);
    return machine_;
}

void WorkLedger::shareHostWide(Held kind, std::shared_ptr<HeldPool> pool, std::string machine) {
    std::lock_guard lock(mutex_);
    pools_[static_cast<size_t>(kind)] = std::move(pool);
    machine_ = std::move(machine);
}

std::vector<HeldPool::Offer> WorkLedger::givenBackToPoolLocked(Held kind, size_t amount) {
    const size_t k = static_cast<size_t>(kind);
    const bool waits = !cancelled_.load(std::memory_order_acquire) && !heldWaiters_[k].empty() &&
                       held_[k] < heldBound(kind);
    if (!waits) return pools_[k]->give(machine_, amount);
    return pools_[k]->give(machine_, amount, weak_from_this(), this);
}

void WorkLedger::deliverOffers(const std::shared_ptr<HeldPool>& pool, std::vector<HeldPool::Offer> offers, Held kind) {
    const size_t k = static_cast<size_t>(kind);
    for (size_t next = 0; next < offers.size(); ++next) {
        auto offer = std::move(offers[next]);
        HeldPool::Offers more;
        std::function<void(Holding)> granted;
        auto ledger = offer.ledger.lock();
        if (!ledger) {
            more = pool->give(offer.machine, 1);
        } else {
            std::lock_guard lock(ledger->mutex_);
            if (!ledger->cancelled_.load(std::memory_order_acquire) && !ledger->heldWaiters_[k].empty() &&
                ledger->held_[k] < heldBound(kind)) {
                ledger->held_[k] += 1;
                granted = std::move(ledger->heldWaiters_[k].front().granted);
                ledger->heldWaiters_[k].pop_front();
                if (!ledger->heldWaiters_[k].empty() && ledger->held_[k] < heldBound(kind))
                    more = pool->wait(ledger->machine_, ledger, ledger.get());
            } else {
                // Its waiter left, or its own places filled meanwhile.
                more = pool->give(ledger->machine_, 1);
            }
        }
        if (granted) granted(Holding(ledger, kind, 1));
        offers.insert(offers.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Whatever the pool decided under the locks, a need for places back
    // included, is acted on here, outside them.
    pool->askForPlacesBackIfWanted();
}

uint64_t WorkLedger::whenHeldFree(Held kind, std::function<void(Holding)> granted) {
    const size_t k = static_cast<size_t>(kind);
    HeldPool::Offers offers;
    std::shared_ptr<HeldPool> pool;
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.load(std::memory_order_acquire)) return 0;
        if (!heldWaiters_[k].empty() || held_[k] >= heldBound(kind)) {
            ticket = ++nextHeldTicket_;
            heldWaiters_[k].push_back({ticket, std::move(granted)});
            return ticket;
        }
        pool = pools_[k];
        if (pool && !pool->tryTake(machine_, 1)) {
            // Past its machine's share of the Host-wide total it waits here,
            // as past its own places, and the pool knows it waits.
            ticket = ++nextHeldTicket_;
            heldWaiters_[k].push_back({ticket, std::move(granted)});
            offers = pool->wait(machine_, weak_from_this(), this);
        } else {
            held_[k] += 1;
            countHostDescriptors(kind, 1, machine_);
            pool.reset();
        }
    }
    if (pool) {
        deliverOffers(pool, std::move(offers), kind);
        return ticket;
    }
    granted(Holding(shared_from_this(), kind, 1));
    return 0;
}

void WorkLedger::stopWaitingForHeld(Held kind, uint64_t ticket) {
    const size_t k = static_cast<size_t>(kind);
    HeldPool::Offers offers;
    std::shared_ptr<HeldPool> pool;
    std::function<void(Holding)> withdrawn;
    {
        std::lock_guard lock(mutex_);
        auto& waiters = heldWaiters_[k];
        // In the order they came, so by ticket: found without a walk when
        // thousands wait.
        const auto it = std::lower_bound(waiters.begin(), waiters.end(), ticket,
                                         [](const HeldWaiter& waiter, uint64_t t) { return waiter.ticket < t; });
        if (ticket == 0 || it == waiters.end() || it->ticket != ticket) return;
        withdrawn = std::move(it->granted);
        waiters.erase(it);
        // The last of its waiters gone, the peer's machine no longer waits
        // in the pool for it.
        if (waiters.empty() && pools_[k]) {
            pool = pools_[k];
            offers = pool->stopWaiting(machine_, this);
        }
    }
    if (pool) deliverOffers(pool, std::move(offers), kind);
}

size_t WorkLedger::waitingFor(Held kind) const {
    std::lock_guard lock(mutex_);
    return heldWaiters_[static_cast<size_t>(kind)].size();
}

std::vector<std::function<void(WorkLedger::Holding)>> WorkLedger::serveHeldWaitersLocked(Held kind) {
    const size_t k = static_cast<size_t>(kind);
    std::vector<std::function<void(Holding)>> served;
    while (!heldWaiters_[k].empty() && held_[k] < heldBound(kind) && !cancelled_.load(std::memory_order_acquire)) {
        held_[k] += 1;
        countHostDescriptors(kind, 1, machine_);
        served.push_back(std::move(heldWaiters_[k].front().granted));
        heldWaiters_[k].pop_front();
    }
    return served;
}

void WorkLedger::setAside(Holding place) {
    if (place.ledger_.get() != this) return;
    {
        std::lock_guard lock(mutex_);
        // Nobody will claim it for a peer that is gone: it goes back (below,
        // outside the lock) rather than stay on the account.
        if (!cancelled_.load(std::memory_order_acquire)) {
            setAside_[static_cast<size_t>(place.kind_)] += std::exchange(place.amount_, 0);
            return;
        }
    }
    place.reset();
}

std::optional<WorkLedger::Holding> WorkLedger::claimSetAside(Held kind) {
    const size_t k = static_cast<size_t>(kind);
    std::lock_guard lock(mutex_);
    if (setAside_[k] == 0) return std::nullopt;
    setAside_[k] -= 1;
    return Holding(shared_from_this(), kind, 1);
}

size_t WorkLedger::sendWaiters() const { return sendRoomWaiters().waitingOf(this); }

size_t WorkLedger::sendingBytes() const {
    std::lock_guard lock(mutex_);
    return sendingBytes_;
}

bool WorkLedger::hasRoomToSend(size_t bytes) const {
    std::lock_guard lock(mutex_);
    return roomToSendLocked(bytes);
}

void WorkLedger::whenRoomToSend(size_t bytes, Work resume, std::weak_ptr<const void> owner) {
    if (isCancelled()) return;
    if (hasRoomToSend(bytes)) return resume();
    // Its room comes back on the peer's account or on the total; whichever
    // gives it back wakes it. A peer whose connections come and go while it
    // reads nothing keeps no more waits than it has owners: a gone owner's
    // wait leaves unrun.
    const WorkLedger* self = this;
    sendRoomWaiters().add({
        machine(),
        weak_from_this(),
        [self, bytes] { return !self->isCancelled() && self->hasRoomToSend(bytes); },
        [owner] { return owner.expired(); },
        [ledger = weak_from_this(), owner, resume = std::move(resume)] {
            const auto alive = ledger.lock();
            if (alive && !alive->isCancelled() && !owner.expired()) resume();
        },
        this,
    });
    // Gone meanwhile: cancel() may have withdrawn its waits before this one.
    if (isCancelled()) return sendRoomWaiters().withdrawAll(this);
    // Room given back between looking and being listed woke nobody.
    if (hasRoomToSend(bytes)) wakeSendWaiters();
}

void WorkLedger::chargeSending(size_t bytes) {
    std::lock_guard lock(mutex_);
    sendingBytes_ += bytes;
    settleTotalLocked();
}

void WorkLedger::releaseSending(size_t bytes) {
    Wakeup wakeup;
    {
        std::lock_guard lock(mutex_);
        sendingBytes_ -= std::min(sendingBytes_, bytes);
        settleTotalLocked(wakeup);
    }
    // Replies are resumed on a queue, never here: this connection's own
    // lock is held. Other machines' readers, for the same reason, on a
    // queue too.
    wakeSendWaiters();
    if (wakeup.totalGaveBack && !totalWaiters().empty()) wakeForTheTotalSoon();
}

size_t WorkLedger::roomFor(const std::shared_ptr<TcpConnection>& reader, size_t unsettled, size_t pastBudget,
                           size_t heldPastBudget, bool* viaReserve) {
    std::lock_guard lock(mutex_);
    const auto totalRoom = [&](HostByteTotal::Use use) {
        return total_ ? total_->roomFor(machine_, use, heldPastBudget) : std::numeric_limits<size_t>::max();
    };
    // The total's room of each kind when it looked: a give-back between
    // that look and its listing below went without it, and shows as more.
    const size_t readRoomSeen = totalRoom(HostByteTotal::Use::read);
    const size_t reserveRoomSeen = totalRoom(HostByteTotal::Use::reserve);
    size_t room = readingStoppedLocked() ? 0 : limit_ - readBytes_ - jobBytes_ - arrivingBytes_;
    if (room > 0) room = std::min(room, totalRoom(HostByteTotal::Use::read));
    if (room == 0 && pastBudget > 0) {
        // What it holds counts against what it may read past the budget,
        // a packet of it still arriving included (the one holding the
        // place aside: that one has its own room).
        size_t holds = unsettled;
        for (const ArrivingPacket* packet : waitingForThePlace_)
            if (packet->readerKey_ == reader.get()) holds += packet->bytes_;
        // Those packets are served as read: they use the total's reserve.
        if (holds < pastBudget) room = std::min(pastBudget - holds, totalRoom(HostByteTotal::Use::reserve));
        if (viaReserve) *viaReserve = room > 0;
    }
    // The packet holding the place arrives whole, whatever the rest of the
    // peer holds, but within what the total leaves its machine; past that,
    // if it holds the machine's place too.
    if (place_ && place_->readerKey_ == reader.get()) {
        const size_t rest = place_->restLocked(unsettled);
        if (total_ && !placeGranted_ && rest > 0 &&
            (totalRoom(HostByteTotal::Use::read) >= rest || total_->takePlace(machine_, this, rest))) {
            placeGranted_ = true;
            placeRestWaiting_.store(0, std::memory_order_release);
            placeReserved_ = rest;
            settleTotalLocked();
        }
        // Until then it reads nothing: what it read would only hold room.
        // One that came whole while it waited for the place has nothing
        // left to set aside, and its connection reads as any other.
        if (!total_ || placeGranted_) {
            // What it reads is the rest set aside for it, not the reserve's.
            room = std::max(room, rest);
            if (viaReserve && rest > 0) *viaReserve = false;
        } else if (rest > 0) {
            room = 0;
            placeRestWaiting_.store(rest, std::memory_order_release);
        }
    } else if (total_ && std::any_of(waitingForThePlace_.begin(), waitingForThePlace_.end(),
                                     [&](const ArrivingPacket* packet) {
                                         return packet->readerKey_ == reader.get() && packet->restLocked(unsettled) > room;
                                     })) {
        // A packet waiting for the place reads on once it holds it: halves
        // of packets waiting on many peers would fill the total. One whose
        // rest fits in the room its connection has now needs no place: a
        // small packet whose header came in a read of its own would
        // otherwise hold up its connection, and the frame acknowledgements
        // and input behind it, for as long as another connection's large
        // packet keeps the place.
        room = 0;
    }
    if (room > 0) return room;
    if (total_) {
        totalWaiters().add({
            machine_,
            weak_from_this(),
            // Asked with the ledger held by the waiters' pass.
            [self = static_cast<const WorkLedger*>(this)] { return self->totalHasRoomFor(); },
            nullptr,
            [ledger = weak_from_this()] {
                if (const auto alive = ledger.lock()) alive->totalHasRoom();
            },
            this,
            true,
        });
        // Room came back on the total between looking and being listed:
        // that give-back's pass went without it.
        // Its place's rest, when that waits, did not fit when it looked.
        const size_t placeRest = placeRestWaiting_.load(std::memory_order_acquire);
        if (totalRoom(HostByteTotal::Use::read) > readRoomSeen ||
            totalRoom(HostByteTotal::Use::reserve) > reserveRoomSeen ||
            total_->placeWouldTake(machine_, this, placeRest))
            wakeForTheTotalSoon();
    }
    const bool listed =
        std::any_of(waitingReaders_.begin(), waitingReaders_.end(), [&](const std::weak_ptr<TcpConnection>& w) {
            return !w.owner_before(reader) && !reader.owner_before(w);
        });
    if (!listed) waitingReaders_.push_back(reader);
    return 0;
}

size_t WorkLedger::restArrivingOn(const TcpConnection* reader, size_t unsettled) const {
    std::lock_guard lock(mutex_);
    size_t rest = place_ && place_->readerKey_ == reader ? place_->restLocked(unsettled) : 0;
    for (const ArrivingPacket* packet : waitingForThePlace_)
        if (packet->readerKey_ == reader) rest = std::max(rest, packet->restLocked(unsettled));
    return rest;
}

bool WorkLedger::waitsForThePlace(const TcpConnection* reader) const {
    std::lock_guard lock(mutex_);
    // Only a holder that reads on has a bound of its own; behind one the
    // total has no room for, the wait is for room, and is measured as such.
    if (!place_ || (total_ && !placeGranted_)) return false;
    return std::any_of(waitingForThePlace_.begin(), waitingForThePlace_.end(),
                       [&](const ArrivingPacket* packet) { return packet->readerKey_ == reader; });
}

size_t WorkLedger::ungrantedPlaceRestForTesting() const {
    std::lock_guard lock(mutex_);
    return place_ && !placeGranted_ ? place_->restLocked(0) : 0;
}

void WorkLedger::charge(size_t bytes, const TcpConnection* reader) {
    std::lock_guard lock(mutex_);
    readBytes_ += bytes;
    // What the place's reader reads was set aside for it.
    if (reader && place_ && place_->readerKey_ == reader) placeReserved_ -= std::min(placeReserved_, bytes);
    settleTotalLocked();
}

WorkLedger::Wakeup WorkLedger::release(size_t bytes) {
    std::lock_guard lock(mutex_);
    readBytes_ -= std::min(readBytes_, bytes);
    Wakeup wakeup = wakeupLocked();
    settleTotalLocked(wakeup);
    return wakeup;
}

WorkLedger::Wakeup WorkLedger::wakeupLocked() {
    Wakeup wakeup;
    if (!readingStoppedLocked()) {
        wakeup.readers = std::exchange(waitingReaders_, {});
    } else if (place_ && total_ && !placeGranted_) {
        // The packet holding the place waits for room for its rest on the
        // total, not for the budget: the packets filling the budget wait
        // behind it, so unless it is asked again nothing ever frees them.
        wakeup.readers.push_back(place_->reader_);
    }
    return wakeup;
}

void WorkLedger::chargeJob(size_t bytes) {
    std::lock_guard lock(mutex_);
    ++jobs_;
    jobBytes_ += bytes;
    settleTotalLocked();
}

void WorkLedger::releaseJob(size_t bytes) {
    Wakeup wakeup;
    {
        std::lock_guard lock(mutex_);
        jobs_ -= std::min<size_t>(jobs_, 1);
        jobBytes_ -= std::min(jobBytes_, bytes);
        wakeup = wakeupLocked();
        settleTotalLocked(wakeup);
    }
    wakeBudgetWaiters();
    wake(std::move(wakeup));
}

void WorkLedger::wake(Wakeup wakeup) {
    for (auto& weak : wakeup.readers)
        if (auto connection = weak.lock()) connection->budgetHasRoom();
    if (wakeup.totalGaveBack) wakeForTheTotal();
}

void WorkLedger::passThePlaceLocked(ArrivingPacket& packet, Wakeup& wakeup) {
    if (total_) {
        // Another of the machine's packets may take it.
        total_->givePlace(machine_, this);
        wakeup.totalGaveBack = true;
    }
    placeGranted_ = false;
    placeReserved_ = 0;
    placeRestWaiting_.store(0, std::memory_order_release);
    placeBytes_ -= std::min(placeBytes_, packet.bytes_);
    packet.place_ = false;
    place_ = nullptr;
    if (waitingForThePlace_.empty()) return;
    ArrivingPacket* next = waitingForThePlace_.front();
    waitingForThePlace_.pop_front();
    arrivingBytes_ -= std::min(arrivingBytes_, next->bytes_);
    placeBytes_ += next->bytes_;
    next->place_ = true;
    next->placeSinceNs_ = Clock::uptimeNs();
    place_ = next;
    // Its connection may read again even while the budget is used.
    wakeup.readers.push_back(next->reader_);
}

WorkLedger::ArrivingPacket::ArrivingPacket(std::shared_ptr<WorkLedger> ledger,
                                           const std::shared_ptr<TcpConnection>& reader, size_t wholeBytes)
    : ledger_(std::move(ledger)), readerKey_(reader.get()), reader_(reader), whole_(wholeBytes) {
    std::lock_guard lock(ledger_->mutex_);
    if (ledger_->place_) {
        ledger_->waitingForThePlace_.push_back(this);
        return;
    }
    ledger_->place_ = this;
    place_ = true;
    placeSinceNs_ = Clock::uptimeNs();
}

WorkLedger::ArrivingPacket::~ArrivingPacket() {
    Wakeup wakeup;
    {
        std::lock_guard lock(ledger_->mutex_);
        if (place_) {
            ledger_->passThePlaceLocked(*this, wakeup);
        } else {
            std::erase(ledger_->waitingForThePlace_, this);
            ledger_->arrivingBytes_ -= std::min(ledger_->arrivingBytes_, bytes_);
        }
        auto more = ledger_->wakeupLocked();
        wakeup.readers.insert(wakeup.readers.end(), more.readers.begin(), more.readers.end());
        ledger_->settleTotalLocked(wakeup);
    }
    wake(std::move(wakeup));
}

void WorkLedger::ArrivingPacket::arrived(size_t bytes) {
    Wakeup wakeup;
    {
        std::lock_guard lock(ledger_->mutex_);
        size_t& kind = place_ ? ledger_->placeBytes_ : ledger_->arrivingBytes_;
        kind = kind - std::min(kind, bytes_) + bytes;
        const bool gaveBack = bytes < bytes_;
        bytes_ = bytes;
        if (gaveBack) wakeup = ledger_->wakeupLocked();
        // Bytes that arrive here were held as read until now, and their
        // reader gives them back as read next: told then, once, so that the
        // total never counts them twice meanwhile.
        if (gaveBack) ledger_->settleTotalLocked(wakeup);
    }
    wake(std::move(wakeup));
}

std::optional<WorkLedger::ArrivingPacket::Progress> WorkLedger::ArrivingPacket::arrivalProgress() {
    std::lock_guard lock(ledger_->mutex_);
    if (!place_ || bytes_ >= whole_) return std::nullopt;
    if (ledger_->total_ && !ledger_->placeGranted_) {
        placeSinceNs_ = Clock::uptimeNs();
        return std::nullopt;
    }
    return Progress{placeSinceNs_, bytes_};
}

WorkLedger::Charge::Charge(std::shared_ptr<WorkLedger> ledger, size_t bytes)
    : ledger_(std::move(ledger)), bytes_(bytes) {
    if (ledger_) ledger_->chargeJob(bytes_);
}

WorkLedger::Charge::~Charge() {
    if (ledger_) ledger_->releaseJob(bytes_);
}

const char* WorkLedger::heldName(Held kind) {
    switch (kind) {
        case Held::descriptors: return "descriptors";
        case Held::stagedBytes: return "staged bytes";
        case Held::batches: return "batches";
        case Held::listings: return "listings";
        case Held::sends: return "sends";
        case Held::saveLocations: return "copies waiting for a save location";
    }
    return "?";
}

size_t WorkLedger::held(Held kind) const {
    std::lock_guard lock(mutex_);
    return held_[static_cast<size_t>(kind)];
}

void WorkLedger::noteFileOpened() {
    std::lock_guard lock(mutex_);
    filesOpen_ += 1;
    noteFilesPastHoldingsLocked();
}

void WorkLedger::noteFilesPastHoldingsLocked() {
    // Room a Reserve took and nothing drew yet is held for no file.
    const size_t descriptors = held_[static_cast<size_t>(Held::descriptors)];
    const size_t heldForFiles = descriptors - std::min(descriptors, connectionSockets_ + reservedIdle_);
    if (filesOpen_ > heldForFiles)
        mostFilesOpenPastHoldings_ = std::max(mostFilesOpenPastHoldings_, filesOpen_ - heldForFiles);
}

void WorkLedger::noteFileClosed() {
    std::lock_guard lock(mutex_);
    filesOpen_ -= std::min<size_t>(filesOpen_, 1);
}

size_t WorkLedger::mostFilesOpenPastItsHoldings() const {
    std::lock_guard lock(mutex_);
    return mostFilesOpenPastHoldings_;
}

std::optional<WorkLedger::Holding> WorkLedger::Holding::take(std::shared_ptr<WorkLedger> ledger, Held kind,
                                                            size_t amount) {
    Holding holding(std::move(ledger), kind, 0);
    if (!holding.grow(amount)) return std::nullopt;
    return holding;
}

std::optional<WorkLedger::Holding> WorkLedger::Holding::takeForConnection(std::shared_ptr<WorkLedger> ledger) {
    Holding holding(std::move(ledger), Held::descriptors, 0);
    holding.connection_ = true;
    if (!holding.grow(1)) return std::nullopt;
    return holding;
}

WorkLedger::Holding::Holding(std::shared_ptr<WorkLedger> ledger, Held kind, size_t amount)
    : ledger_(std::move(ledger)), kind_(kind), amount_(amount) {}

WorkLedger::Holding::Holding(Holding&& other) noexcept
    : ledger_(std::move(other.ledger_)),
      kind_(other.kind_),
      amount_(std::exchange(other.amount_, 0)),
      connection_(other.connection_),
      moves_(other.moves_),
      beyondWork_(std::exchange(other.beyondWork_, 0)),
      drawnFrom_(std::move(other.drawnFrom_)) {}

WorkLedger::Holding& WorkLedger::Holding::operator=(Holding&& other) noexcept {
    if (this != &other) {
        reset();
        ledger_ = std::move(other.ledger_);
        kind_ = other.kind_;
        amount_ = std::exchange(other.amount_, 0);
        connection_ = other.connection_;
        moves_ = other.moves_;
        beyondWork_ = std::exchange(other.beyondWork_, 0);
        drawnFrom_ = std::move(other.drawnFrom_);
    }
    return *this;
}

bool WorkLedger::Holding::grow(size_t more) {
    if (!ledger_) return true;
    if (kind_ == Held::descriptors && !connection_ && more > 0) {
        // One that holds the peer's own stays the peer's: a holding is all
        // of one or all of the other.
        auto reserve = drawnFrom_ ? drawnFrom_ : amount_ == 0 ? tlsCurrentReserve : nullptr;
        if (reserve && reserve->whole_.ledger_ == ledger_) {
            std::lock_guard lock(ledger_->mutex_);
            if (reserve->whole_.amount_ - reserve->inUse_ >= more) {
                reserve->inUse_ += more;
                ledger_->reservedIdle_ -= more;
                amount_ += more;
                drawnFrom_ = std::move(reserve);
                return true;
            }
        }
        // Drawn from a reserve, it stays all the reserve's.
        if (drawnFrom_) return false;
    }
    std::lock_guard lock(ledger_->mutex_);
    size_t& held = ledger_->held_[static_cast<size_t>(kind_)];
    if (more > heldBound(kind_) - std::min(held, heldBound(kind_))) return false;
    // A place that frees goes to whoever waited for it first.
    if (more > 0 && !ledger_->heldWaiters_[static_cast<size_t>(kind_)].empty()) return false;
    // The one rule for every road a peer's descriptors take: past the
    // Host-wide total nothing more is held, so the reserve above it stays
    // the logins' and the Host's own.
    // Files and folders, not a logged-in connection's socket, keep to
    // the machine's share of it too.
    std::unique_lock<std::mutex> machines;
    size_t ofMachine = more;
    if (kind_ == Held::descriptors && more > 0 && !connection_) {
        machines = std::unique_lock(machineDescriptors().mutex);
        if (!moves_ && !withinMachineShareLocked(ledger_->machine_, more)) return false;
    }
    if (kind_ == Held::descriptors && more > 0 && moves_) {
        const auto beyond = takeHostDescriptorsForMoves(more, ledger_->machine_);
        if (!beyond) return false;
        beyondWork_ += *beyond;
        ofMachine = more - *beyond;
    } else if (kind_ == Held::descriptors && more > 0 &&
               !takeHostDescriptors(more, connection_ ? DescriptorUse::connection : DescriptorUse::work)) {
        return false;
    }
    if (machines.owns_lock()) {
        countMachineDescriptorsLocked(ledger_->machine_, ofMachine);
        machines.unlock();
    }
    // And only within the peer's machine's share of the Host-wide total.
    const auto& pool = ledger_->pools_[static_cast<size_t>(kind_)];
    if (more > 0 && pool && !pool->tryTake(ledger_->machine_, more)) return false;
    held += more;
    amount_ += more;
    if (connection_ && more > 0) {
        // Its first logged-in connection: the machine now divides the total.
        if (ledger_->connectionSockets_ == 0 && ledger_->total_) ledger_->total_->logIn(ledger_->machine_);
        ledger_->connectionSockets_ += more;
    }
    return true;
}

void WorkLedger::Holding::shrink(size_t less) {
    less = std::min(less, amount_);
    if (!ledger_ || less == 0) return;
    if (drawnFrom_) {
        {
            std::lock_guard lock(ledger_->mutex_);
            drawnFrom_->inUse_ -= less;
            ledger_->reservedIdle_ += less;
            amount_ -= less;
            ledger_->noteFilesPastHoldingsLocked();
        }
        // The last holding drawn from a reserve that was let go of gives
        // the whole of it back, outside the lock.
        if (amount_ == 0) drawnFrom_.reset();
        return;
    }
    std::vector<std::function<void(Holding)>> served;
    std::shared_ptr<HeldPool> pool;
    HeldPool::Offers offers;
    bool loggedOut = false;
    {
        std::lock_guard lock(ledger_->mutex_);
        size_t& held = ledger_->held_[static_cast<size_t>(kind_)];
        held -= std::min(held, less);
        // The part kept for moves is given back first, and before the
        // total hears of it: the work's part never looks larger meanwhile.
        size_t ofMachine = connection_ ? 0 : less;
        if (moves_) {
            const size_t beyond = std::min(less, beyondWork_);
            beyondWork_ -= beyond;
            ofMachine -= beyond;
            giveBackHostDescriptorsForMoves(beyond);
        }
        uncountHostDescriptors(kind_, less, ledger_->machine_, ofMachine);
        amount_ -= less;
        if (connection_ && ledger_->connectionSockets_ > 0) {
            ledger_->connectionSockets_ -= std::min(ledger_->connectionSockets_, less);
            if (ledger_->connectionSockets_ == 0 && ledger_->total_) {
                ledger_->total_->logOut(ledger_->machine_);
                loggedOut = true;
            }
        }
        // Given back while what it was held for is still open, it leaves
        // the account saying less than is open: told as an open would.
        if (kind_ == Held::descriptors) ledger_->noteFilesPastHoldingsLocked();
        pool = ledger_->pools_[static_cast<size_t>(kind_)];
        // A pooled place goes back to the pool, which hands it to the
        // waiting machine holding the fewest, this peer's among them.
        if (pool) offers = ledger_->givenBackToPoolLocked(kind_, less);
        else served = ledger_->serveHeldWaitersLocked(kind_);
    }
    // A place given back passes to the oldest waiter for one.
    const auto ledger = ledger_;
    for (auto& granted : served) granted(Holding(ledger, kind_, 1));
    if (pool) deliverOffers(pool, std::move(offers), kind_);
    if (kind_ == Held::descriptors) wakeDescriptorWaiters();
    // The parts may have grown. A socket closes under its connection's
    // lock: the others' readers and replies are woken on a queue.
    if (loggedOut) wakeForTheTotalSoon();
}

void WorkLedger::Holding::reset() { shrink(amount_); }

std::shared_ptr<WorkLedger> WorkLedger::current() { return tlsCurrentLedger; }

std::shared_ptr<WorkLedger::Reserve> WorkLedger::Reserve::take(std::shared_ptr<WorkLedger> ledger, size_t amount) {
    // Taken from the peer itself, never drawn from a reserve current here.
    const Use none(nullptr);
    Holding whole(std::move(ledger), Held::descriptors, 0);
    whole.moves_ = true;
    if (!whole.grow(amount)) return nullptr;
    const auto owner = whole.ledger_;
    std::shared_ptr<Reserve> reserve(new Reserve(std::move(whole)));
    if (owner) {
        std::lock_guard lock(owner->mutex_);
        owner->reservedIdle_ += amount;
    }
    return reserve;
}

WorkLedger::Reserve::~Reserve() {
    if (const auto& ledger = whole_.ledger_) {
        std::lock_guard lock(ledger->mutex_);
        ledger->reservedIdle_ -= std::min(ledger->reservedIdle_, whole_.amount_ - inUse_);
    }
}

WorkLedger::Reserve::Use::Use(std::shared_ptr<Reserve> reserve)
    : previous_(std::exchange(tlsCurrentReserve, std::move(reserve))) {}

WorkLedger::Reserve::Use::~Use() { tlsCurrentReserve = std::move(previous_); }

std::shared_ptr<WorkLedger::Reserve> WorkLedger::Reserve::current() { return tlsCurrentReserve; }

size_t WorkLedger::descriptorsReservedIdle() const {
    std::lock_guard lock(mutex_);
    return reservedIdle_;
}

WorkLedger::Charged::Charged(std::shared_ptr<WorkLedger> ledger)
    : previous_(std::exchange(tlsCurrentLedger, std::move(ledger))) {}

WorkLedger::Charged::~Charged() { tlsCurrentLedger = std::move(previous_); }

Work WorkLedger::chargedToCurrent(Work work, size_t bytes, bool dropWhenGone) {
    if (!tlsCurrentLedger) return work;
    auto charge = std::make_shared<Charge>(tlsCurrentLedger, bytes);
    return [charge = std::move(charge), work = std::move(work), dropWhenGone]() mutable {
        const auto& ledger = charge->ledger();
        if (dropWhenGone && ledger->isCancelled()) {
            charge.reset();
            return;
        }
        {
            const Charged scope(ledger);
            work();
        }
        // What the job held goes back as soon as it is done, not when the
        // queue gets round to destroying it.
        work = nullptr;
        charge.reset();
    };
}

}  // namespace platform
