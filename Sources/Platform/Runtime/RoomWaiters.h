#pragma once
// Who waits for room of one kind, and the one rule that wakes them: whatever
// gives room back asks for those that fit now (takeThoseThatFit), and gets
// every one whose room is there, oldest first within a machine and a
// machine's at a time across machines, starting after the machine served
// first last time: a machine with many waiters never goes before all the
// others' for every give-back. Nothing else wakes or retries a waiter. A
// waiter whose anchor (its peer's ledger) or owner (the work it is for)
// went leaves at the next pass, unrun.
//
// The caller runs what it was handed outside every lock, where it may take
// the room itself; one that finds another was quicker waits again.
//
// Any thread. Predicates are asked under the waiters' lock, with the anchor
// held: they may take their own locks, never this one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class RoomWaiters {
public:
    struct Waiter {
        // Whose part of the room it waits for: waiters are served fairly
        // across machines.
        std::string machine;
        // Kept alive while the predicates are asked; gone, the wait goes.
        // Always set.
        std::weak_ptr<const void> anchor;
        // Whether its room is there now.
        std::function<bool()> fits;
        // Whether the work it is for went (a session ended): it goes too.
        std::function<bool()> gone;
        std::function<void()> resume;
        // Who waits (withdrawAll), never dereferenced.
        const void* key = nullptr;
        // Listed once however often it asks: while `key` waits so, it is
        // not listed again.
        bool onePerKey = false;
    };

    void add(Waiter waiter);
    // Out of the list: every waiter that fits now, in the order to run
    // them. Those gone are dropped unrun, outside the lock.
    std::vector<std::function<void()>> takeThoseThatFit();
    // `key`'s waits go (its peer left).
    void withdrawAll(const void* key);
    size_t size() const;
    // Without the lock: a give-back on a hot path (a job done, bytes
    // written) looks here first. One added meanwhile looks for its room
    // again itself once listed.
    bool empty() const { return listed_.load(std::memory_order_acquire) == 0; }
    // Waits listed under `key`.
    size_t waitingOf(const void* key) const;

private:
    mutable std::mutex mutex_;
    // Each machine's waiters, oldest first.
    std::map<std::string, std::deque<Waiter>> machines_;
    // The machine whose waiter goes first at the next pass: the one after
    // the last pass's first.
    std::string next_;
    std::atomic<size_t> listed_{0};
    void recountLocked();
};

}  // namespace platform
