#pragma once
// What all peers' ledgers hold in bytes together (read and not yet served,
// packets still arriving, held by jobs, waiting to be sent), with one bound
// for the whole Host and a part of it for each machine. Each ledger bounds
// its own peer, but peers are many: one machine may take as many addresses
// of its /64 as it likes, and each would otherwise bring a whole budget and
// a packet larger than it. The ledgers report every change of what they
// hold here (WorkLedger::shareTotal), and ask here how much more their
// machine may take.
//
// A machine's part is the bound shared among the machines with a logged-in
// connection now and one more (a newcomer's): a connection still at its
// login has a ledger but takes no part, so connections that never log in
// shrink nobody's. machines a part or more past their own
// stop while a part is still free. A machine may borrow past its part while
// the total has room, but the more it holds past its part the earlier it
// stops: when the total fills, the machine that holds the most gives way
// first, and those within their part read on.
//
// Being within its part never takes a machine past the bound: parts shrink
// as machines join, so machines joining one at a time, each filling the
// part of its time, would together hold the sum of limit/(k+1), several
// times the bound. Whatever is let in here keeps the total within the
// limit. What the Host sends its peers asks too (WorkLedger::hasRoomToSend):
// frames and audio a machine has no room for are dropped, and a control
// packet whose answers it has no room for waits, so what is told without
// asking is bounded apart: the answers of a packet already let through, and
// the few replies of a login or of a paced change.
// The total has one set of lines, the same whoever asks, lowest first (R
// is the limit over kReserveFraction):
//   the read line, 2R below the limit: ordinary reads, and the rest of a
//     packet holding its machine's place, stop here;
//   the newcomers' line, 7R/4 below: a machine holding next to nothing reads
//     its first packets (R/8 of them) up to here, so a newcomer is served
//     while the others hold everything up to the read line;
//   the replies' line, R/2 below: replies, frames and audio stop here, within
//     a machine's part or not. What lies between it and the newcomers' line
//     is more than the largest reply (R at the default limit), and neither
//     reads nor places ever reach it: a machine within its part always has
//     room for its replies and frames, whatever the others' packets hold;
//   the limit: the last R/2 is for what is read past a peer's budget alone
//     (frame acknowledgements, input), which replies never reach. Each
//     connection that may read past its peer's budget (one per logged-in
//     connection the Host admits, at most) has a fixed share of it for what
//     it holds so, whatever else its machine holds: a watcher whose own
//     listings or packets took its machine past its part still has its
//     acknowledgements read, and no connection, nor any machine of many, can
//     fill it for the others. The share is fixed, not the band divided among
//     those of the moment: what was taken while they were few stays until it
//     is served, and shares that shrank as others came would add up past it.
//
// Nothing is refused here: a ledger that finds no room waits (WorkLedger,
// in RoomWaiters), and is woken once its machine has room again (bytes
// given back, or a machine gone and the parts grown). Any thread; calls no ledger under its lock. Room is
// asked for before the bytes are told (adjust), not taken: callers asking
// at once on different threads may each be told the same room.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class WorkLedger;

class HostByteTotal {
public:
    // What all Viewers' packets and replies may hold in the Host together.
    static constexpr size_t kDefaultLimitBytes = size_t{512} << 20;
    // R: the lines of the total are drawn in it (above).
    static constexpr size_t kReserveFraction = 64;
    static constexpr size_t readLineOf(size_t limit) { return limit - 2 * (limit / kReserveFraction); }
    static constexpr size_t newcomersLineOf(size_t limit) { return limit - 7 * (limit / kReserveFraction) / 4; }
    static constexpr size_t repliesLineOf(size_t limit) { return limit - limit / kReserveFraction / 2; }
    // Connections that may read past their peers' budgets at once, unless
    // the owner says how many it admits.
    static constexpr size_t kDefaultMostReadersPastBudget = 48;

    explicit HostByteTotal(size_t limitBytes = kDefaultLimitBytes,
                           size_t mostReadersPastBudget = kDefaultMostReadersPastBudget);
    HostByteTotal(const HostByteTotal&) = delete;
    HostByteTotal& operator=(const HostByteTotal&) = delete;

    size_t limit() const { return limit_; }
    size_t readLine() const { return readLineOf(limit_); }
    size_t newcomersLine() const { return newcomersLineOf(limit_); }
    size_t repliesLine() const { return repliesLineOf(limit_); }
    size_t bytesInUse() const;
    size_t bytesOf(const std::string& machine) const;
    // The part of each machine now.
    size_t part() const;
    // What each connection may hold past its peer's budget in the
    // reserve's last half.
    size_t share() const { return share_; }

    // Why bytes are asked for: a read (packets, a packet's place), or what
    // may use the reserve (a read past the budget, a reply).
    enum class Use : uint8_t { read, reserve };

    // Used by the ledgers (WorkLedger) only. Each of logOut, leave, a
    // lower adjust and givePlace may give room back: the ledger that called
    // it then runs the wake pass of those waiting for the total.
    void join(const std::string& machine);
    // One of the machine's peers has a logged-in connection now, or no
    // longer: only such machines divide the total. A machine's last one
    // gone, the parts grow.
    void logIn(const std::string& machine);
    void logOut(const std::string& machine);
    // The machine's ledger goes: once it had the last and holds nothing,
    // the other machines' parts grow.
    void leave(const std::string& machine);
    // The machine now holds `now` bytes where it held `before`.
    void adjust(const std::string& machine, size_t before, size_t now);
    // How much more the machine may take now; for a read past a budget,
    // by a connection that holds `heldPastBudget` read so.
    size_t roomFor(const std::string& machine, Use use, size_t heldPastBudget = 0) const;
    // Whether a reply of `bytes` may be queued for the machine now: below
    // the replies' line, by the rule of parts or within the machine's own
    // part.
    bool mayQueue(const std::string& machine, size_t bytes) const;
    // One packet still arriving per machine, among those holding their
    // peers' places, may set the rest of it (`rest` bytes) aside past the
    // machine's part, while it fits whole below the read line:
    // so the machine's own packets never keep all of its packets from
    // arriving. False when another holds it or the rest does not fit.
    // `holder` is the peer's ledger.
    bool takePlace(const std::string& machine, const void* holder, size_t rest);
    // Given back when the holder's packet ends.
    void givePlace(const std::string& machine, const void* holder);
    size_t placeRoom() const;
    // Whether a ledger of the machine that found no room may read on now:
    // the machine has room of either kind (a read, or a reply or a read
    // past the budget), or, for `holder`'s packet holding its peer's place
    // whose `rest` waits to be set aside, takePlace would take it. What a
    // ledger waiting for the total waits on.
    bool mayReadOn(const std::string& machine, const void* holder = nullptr, size_t rest = 0) const;
    // Whether takePlace(machine, holder, rest) would take it now.
    bool placeWouldTake(const std::string& machine, const void* holder, size_t rest) const;
    // Whose packet holds the machine's place on the total (null: none).
    const void* placeHolderForTesting(const std::string& machine) const { std::lock_guard lock(mutex_); const auto it = machines_.find(machine); return it == machines_.end() ? nullptr : it->second.placeHolder; }

private:
    struct Machine {
        size_t ledgers = 0;
        // Its peers' ledgers with a logged-in connection.
        size_t loggedIn = 0;
        size_t bytes = 0;
        // The ledger whose packet holds the machine's place (takePlace).
        const void* placeHolder = nullptr;
    };
    size_t roomLocked(const Machine& machine, Use use, size_t heldPastBudget = 0) const;
    bool placeWouldTakeLocked(const Machine& machine, const void* holder, size_t rest) const;
    // What the total leaves below `ceiling`, whoever asks.
    size_t leftBelowLocked(size_t ceiling) const;
    // What the rule of parts leaves the machine below `ceiling`.
    size_t roomBelowLocked(const Machine& machine, size_t ceiling) const;
    size_t partLocked() const;

    const size_t limit_;
    const size_t share_;
    mutable std::mutex mutex_;
    size_t total_ = 0;
    // Machines with a logged-in connection: those the total is divided by.
    size_t loggedInMachines_ = 0;
    std::map<std::string, Machine> machines_;
};

}  // namespace platform
