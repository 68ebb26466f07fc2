#pragma once
// Keeps the places of connections that wait for something only the peer can
// show (a login, a data channel's token), shared among the holders of
// those places, so that no crowd of holders can keep a newcomer out.
//
// A holder (AuxAdmission::holderOf: an IPv4 address; an IPv6 address, or
// its /64 once it failed a password) holds at most its cap. When every
// place is taken, a newcomer whose holder holds no more than another holder
// takes the place of the oldest connection that has made no progress among
// those of the holders holding as many or more: a holder of none takes the
// oldest such place whoever holds it, so many holders of one place each
// cannot fill the room, and a Viewer's two connections opened at once both
// get in. A connection that made progress (its login request arrived) is
// never displaced: what a crowd holds only keeps a newcomer out for as
// long as it waits for nothing, and an honest peer leaves the room at its
// first round trip.
//
// Not thread-safe: the server uses it on its queue only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Network/Network.h"

class AuxWaitingRoom {
public:
    // Whose share an address's places count in. Asked anew at every
    // decision, since an address joins its /64 once it fails.
    using HolderOf = std::function<std::string(const std::string& address)>;

    AuxWaitingRoom(size_t capacity, size_t perHolder) : capacity_(capacity), perHolder_(perHolder) {}

    enum class Outcome : uint8_t { admitted, overTotalCap, overMachineCap };
    struct Entry {
        Outcome outcome = Outcome::admitted;
        // The connection whose place the newcomer took: the caller closes it
        // (it was taken out of the room already).
        std::shared_ptr<platform::TcpConnection> displaced;
    };

    // Takes a place for `connection` from `address`, displacing as above,
    // or says which cap it would pass.
    Entry enter(const std::shared_ptr<platform::TcpConnection>& connection, const std::string& address,
                const HolderOf& holderOf);
    // Whether a newcomer from `address` would be let in were the room full:
    // its holder holds nothing, or there is a place it would take.
    bool wouldTakeAPlace(const std::string& address, const HolderOf& holderOf);
    // The connection's login request arrived: its place is never taken.
    void progressed(const platform::TcpConnection* connection);
    void leave(const platform::TcpConnection* connection);
    size_t count();
    // Those of `holder`, each counted where the last decision counted it.
    size_t countOf(const std::string& holder);
    size_t capacity() const { return capacity_; }

private:
    struct Place {
        std::weak_ptr<platform::TcpConnection> connection;
        const platform::TcpConnection* key;
        // Its exact address, and its holder as the last decision found it.
        std::string address;
        std::string holder;
        bool progressed = false;
    };
    using Holdings = std::map<std::string, size_t>;

    // Forgets connections that were dropped, closed or failed.
    void sweep();
    // Asks every place's holder anew, and counts what each holds.
    Holdings recount(const HolderOf& holderOf);
    // The oldest place without progress of a holder other than `newcomer`
    // holding at least as many as it.
    std::optional<size_t> placeToTake(const Holdings& held, const std::string& newcomer) const;

    const size_t capacity_;
    const size_t perHolder_;
    // In arrival order: the first is the oldest.
    std::vector<Place> places_;
};
