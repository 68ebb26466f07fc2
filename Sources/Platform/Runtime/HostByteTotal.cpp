#include "Platform/Runtime/HostByteTotal.h"

#include <algorithm>

namespace platform {

HostByteTotal::HostByteTotal(size_t limitBytes, size_t mostReadersPastBudget)
    : limit_(std::max<size_t>(limitBytes, kReserveFraction)),
      share_(limit_ / kReserveFraction / 2 / std::max<size_t>(mostReadersPastBudget, 1)) {}

size_t HostByteTotal::bytesInUse() const {
    std::lock_guard lock(mutex_);
    return total_;
}

size_t HostByteTotal::bytesOf(const std::string& machine) const {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    return it == machines_.end() ? 0 : it->second.bytes;
}

size_t HostByteTotal::part() const {
    std::lock_guard lock(mutex_);
    return partLocked();
}

size_t HostByteTotal::partLocked() const {
    // One part more than there are machines: the newcomer's, free whatever
    // the others hold within theirs.
    return limit_ / (loggedInMachines_ + 1);
}

size_t HostByteTotal::roomLocked(const Machine& machine, Use use, size_t heldPastBudget) const {
    if (use == Use::reserve) {
        // Below the replies' line, what keeps a machine within its part
        // going (its acknowledgements and input read past a budget) has
        // room whatever the others hold within theirs, others by the rule
        // of parts. Parts shrink as machines join, so what all machines
        // hold within their parts of their time may add up to far more than
        // the limit: the band above the replies' line is reached only
        // through the connections' shares, which together never fill it,
        // so one within its share finds room there whatever all the others
        // hold.
        const size_t part = partLocked();
        const size_t withinPart = machine.bytes < part ? part - machine.bytes : 0;
        size_t room = std::max(roomBelowLocked(machine, repliesLine()),
                               std::min(withinPart, leftBelowLocked(repliesLine())));
        if (heldPastBudget < share_)
            room = std::max(room, std::min(share_ - heldPastBudget, leftBelowLocked(limit_)));
        return room;
    }
    const size_t room = roomBelowLocked(machine, readLine());
    const size_t firstPackets = limit_ / kReserveFraction / 8;
    if (room > 0 || machine.bytes >= firstPackets) return room;
    // A machine that holds next to nothing still reads its first packets
    // (a newcomer's) up to the newcomers' line, where those holding the
    // total cannot follow it.
    return std::min(leftBelowLocked(newcomersLine()), firstPackets - machine.bytes);
}

size_t HostByteTotal::leftBelowLocked(size_t ceiling) const { return total_ < ceiling ? ceiling - total_ : 0; }

size_t HostByteTotal::roomBelowLocked(const Machine& machine, size_t ceiling) const {
    const size_t part = partLocked();
    if (total_ >= ceiling) return 0;
    // Within its part a machine takes what the total has left.
    const size_t withinPart = machine.bytes < part ? part - machine.bytes : 0;
    if (ceiling - total_ <= withinPart) return ceiling - total_;
    // Past its part a machine stops the earlier the more it holds, so the
    // one holding the most gives way first: each byte it takes both fills
    // the total and lowers its own ceiling by one. Never lower than a part
    // below the ceiling, so that those past their parts still share what
    // the others leave.
    const size_t total = total_ + withinPart;
    const size_t over = machine.bytes + withinPart - part;
    const size_t lowered = ceiling - std::min(ceiling, std::min(part, over));
    if (total >= lowered) return withinPart;
    const size_t untilTheLowest = part > over ? part - over : 0;
    const size_t halved = (ceiling - total - std::min(ceiling - total, over)) / 2;
    if (halved <= untilTheLowest) return withinPart + halved;
    return withinPart + (ceiling - part > total ? ceiling - part - total : 0);
}

void HostByteTotal::join(const std::string& machine) {
    std::lock_guard lock(mutex_);
    machines_[machine].ledgers += 1;
}

void HostByteTotal::logIn(const std::string& machine) {
    std::lock_guard lock(mutex_);
    auto& m = machines_[machine];
    if (m.loggedIn++ == 0) loggedInMachines_ += 1;
}

void HostByteTotal::logOut(const std::string& machine) {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    if (it == machines_.end() || it->second.loggedIn == 0) return;
    // Its last gone, every part grows: a machine stopped past its old one
    // may read on.
    if (--it->second.loggedIn == 0) loggedInMachines_ -= 1;
}

void HostByteTotal::leave(const std::string& machine) {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    if (it == machines_.end()) return;
    it->second.ledgers -= std::min<size_t>(it->second.ledgers, 1);
    if (it->second.ledgers != 0 || it->second.bytes != 0) return;
    if (it->second.loggedIn != 0) loggedInMachines_ -= 1;
    // One machine fewer: every part grows, and a machine stopped past its
    // old one may have room now though nobody gave any back.
    machines_.erase(it);
}

void HostByteTotal::adjust(const std::string& machine, size_t before, size_t now) {
    std::lock_guard lock(mutex_);
    auto& m = machines_[machine];
    m.bytes = m.bytes - std::min(m.bytes, before) + now;
    total_ = total_ - std::min(total_, before) + now;
}

bool HostByteTotal::mayReadOn(const std::string& machine, const void* holder, size_t rest) const {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    static const Machine none;
    const Machine& m = it == machines_.end() ? none : it->second;
    // Either kind of room: one that finds too little asks again.
    if (roomLocked(m, Use::read) > 0 || roomLocked(m, Use::reserve) > 0) return true;
    return placeWouldTakeLocked(m, holder, rest);
}

bool HostByteTotal::placeWouldTake(const std::string& machine, const void* holder, size_t rest) const {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    return it != machines_.end() && placeWouldTakeLocked(it->second, holder, rest);
}

bool HostByteTotal::placeWouldTakeLocked(const Machine& machine, const void* holder, size_t rest) const {
    if (rest == 0 || (machine.placeHolder && machine.placeHolder != holder)) return false;
    return leftBelowLocked(readLine()) >= rest;
}

size_t HostByteTotal::roomFor(const std::string& machine, Use use, size_t heldPastBudget) const {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    static const Machine none;
    return roomLocked(it == machines_.end() ? none : it->second, use, heldPastBudget);
}

bool HostByteTotal::takePlace(const std::string& machine, const void* holder, size_t rest) {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    if (it == machines_.end()) return false;
    if (it->second.placeHolder == holder) return true;
    // Never past the read line: what a place sets aside would otherwise
    // take the room replies and frames of machines within their parts need.
    const size_t ceiling = readLine();
    if (it->second.placeHolder || total_ >= ceiling || ceiling - total_ < rest) return false;
    it->second.placeHolder = holder;
    return true;
}

void HostByteTotal::givePlace(const std::string& machine, const void* holder) {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    if (it == machines_.end() || it->second.placeHolder != holder) return;
    it->second.placeHolder = nullptr;
}

size_t HostByteTotal::placeRoom() const {
    std::lock_guard lock(mutex_);
    return leftBelowLocked(readLine());
}

bool HostByteTotal::mayQueue(const std::string& machine, size_t bytes) const {
    std::lock_guard lock(mutex_);
    auto it = machines_.find(machine);
    static const Machine none;
    const Machine& m = it == machines_.end() ? none : it->second;
    // Replies stop at their line, within its part or not: what is left
    // above is the reads past a budget's alone.
    const size_t ceiling = repliesLine();
    if (leftBelowLocked(ceiling) < bytes) return false;
    return roomBelowLocked(m, ceiling) >= bytes || m.bytes + bytes <= partLocked();
}

}  // namespace platform
