/*
 * Each decision first sweeps out places whose connection is gone, failed or cancelled, then asks
 * the holder of every remaining place anew, and only then applies the per-holder cap and, when the
 * room is full, picks a place to take. Places are found again by the raw connection pointer kept
 * as their key, so leave and progressed need no live connection.
 */
#include "HostApp/AuxServer/AuxWaitingRoom.h"

#include <algorithm>

namespace {

bool stillWaiting(const std::shared_ptr<platform::TcpConnection>& connection) {
    // An expired weak pointer locks to null, so a dropped connection counts as no longer waiting.
    if (!connection) return false;
    auto state = connection->state();
    return state != platform::ConnectionState::failed && state != platform::ConnectionState::cancelled;
}

size_t heldBy(const std::map<std::string, size_t>& held, const std::string& holder) {
    auto it = held.find(holder);
    return it == held.end() ? 0 : it->second;
}

}  // namespace

void AuxWaitingRoom::sweep() {
    std::erase_if(places_, [](const Place& p) { return !stillWaiting(p.connection.lock()); });
}

AuxWaitingRoom::Holdings AuxWaitingRoom::recount(const HolderOf& holderOf) {
    Holdings held;
    // Places of one address are usually many: its holder is asked once.
    std::map<std::string, std::string> asked;
    for (auto& p : places_) {
        // The holder is cached per address for this recount only: three places from one address
        // cost one holderOf call.
        auto [it, fresh] = asked.try_emplace(p.address);
        if (fresh) it->second = holderOf(p.address);
        p.holder = it->second;
        held[p.holder]++;
    }
    return held;
}

std::optional<size_t> AuxWaitingRoom::placeToTake(const Holdings& held, const std::string& newcomer) const {
    const size_t holds = heldBy(held, newcomer);
    // Its own place would only be traded for itself.
    for (size_t i = 0; i < places_.size(); ++i) {
        const Place& p = places_[i];
        // Scans oldest first. For example, a newcomer holding 2 skips a place whose holder holds 1
        // and takes the next unprogressed place of a holder holding 3.
        if (!p.progressed && p.holder != newcomer && heldBy(held, p.holder) >= holds) return i;
    }
    return std::nullopt;
}

AuxWaitingRoom::Entry AuxWaitingRoom::enter(const std::shared_ptr<platform::TcpConnection>& connection,
                                            const std::string& address, const HolderOf& holderOf) {
    sweep();
    const auto held = recount(holderOf);
    const std::string holder = holderOf(address);
    // The per-holder cap is checked before any displacement, so a holder at its cap is refused
    // even when places are free.
    if (heldBy(held, holder) >= perHolder_) return {Outcome::overMachineCap, nullptr};
    Entry entry;
    if (places_.size() >= capacity_) {
        auto index = placeToTake(held, holder);
        if (!index) return {Outcome::overTotalCap, nullptr};
        entry.displaced = places_[*index].connection.lock();
        places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(*index));
    }
    // The key is taken from the same pointer that leave and progressed are later given.
    places_.push_back({connection, connection.get(), address, holder});
    return entry;
}

bool AuxWaitingRoom::wouldTakeAPlace(const std::string& address, const HolderOf& holderOf) {
    sweep();
    const auto held = recount(holderOf);
    const std::string holder = holderOf(address);
    return heldBy(held, holder) == 0 || placeToTake(held, holder).has_value();
}

void AuxWaitingRoom::progressed(const platform::TcpConnection* connection) {
    for (auto& p : places_)
        if (p.key == connection) p.progressed = true;
}

void AuxWaitingRoom::leave(const platform::TcpConnection* connection) {
    std::erase_if(places_, [connection](const Place& p) { return p.key == connection; });
}

size_t AuxWaitingRoom::count() {
    sweep();
    return places_.size();
}

size_t AuxWaitingRoom::countOf(const std::string& holder) {
    sweep();
    return static_cast<size_t>(
        std::count_if(places_.begin(), places_.end(), [&](const Place& p) { return p.holder == holder; }));
}
