/*
 * Keeps waiters per machine in a map of deques, oldest first, and hands back those whose room is
 * there in a fair order. add first sweeps out waiters whose anchor expired or whose owner went,
 * then lists the new one unless it repeats a onePerKey wait. takeThoseThatFit walks the machines
 * starting after the last pass's first served machine, and removes fitting and gone waiters alike.
 * withdrawAll removes waiters by key. Every change recounts listed_ under mutex_ so that empty()
 * can be read without the lock, and waiters removed under the lock are destroyed only after it is
 * released.
 */
#include "Platform/Runtime/RoomWaiters.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace platform {

void RoomWaiters::add(Waiter waiter) {
    std::vector<Waiter> gone;
    std::lock_guard lock(mutex_);
    // Waits whose work went meanwhile leave as others come: only live ones
    // are kept between give-backs. Destroyed outside the lock.
    for (auto& [machine, waiting] : machines_) {
        // stable_partition keeps the live waiters at the front in their original order, so the
        // oldest-first order within a machine survives the sweep; everything from `kept` onward is
        // moved out and erased.
        const auto kept = std::stable_partition(waiting.begin(), waiting.end(), [](const Waiter& w) {
            return !w.anchor.expired() && !(w.gone && w.gone());
        });
        std::move(kept, waiting.end(), std::back_inserter(gone));
        waiting.erase(kept, waiting.end());
    }
    // Machines left without waiters are removed, so an empty map means nothing is listed.
    std::erase_if(machines_, [](const auto& entry) { return entry.second.empty(); });
    auto& waiting = machines_[waiter.machine];
    // A onePerKey wait is not appended when this machine's deque already lists a onePerKey wait
    // with the same key; only this machine is checked, and a wait without onePerKey is always
    // appended.
    const bool listed = waiter.onePerKey && std::any_of(waiting.begin(), waiting.end(), [&](const Waiter& w) {
                            return w.onePerKey && w.key == waiter.key;
                        });
    if (!listed) waiting.push_back(std::move(waiter));
    // Runs on both branches, since the sweep above may have removed waiters even when nothing was
    // added.
    recountLocked();
}

// Caller holds mutex_; the release store pairs with the acquire load in empty().
void RoomWaiters::recountLocked() {
    size_t count = 0;
    for (const auto& [machine, waiting] : machines_) count += waiting.size();
    listed_.store(count, std::memory_order_release);
}

std::vector<std::function<void()>> RoomWaiters::takeThoseThatFit() {
    // Lock-free fast path, checked again under the lock below since the count may change in
    // between.
    if (empty()) return {};
    // Let go after the lock: a ledger whose last holder went meanwhile is
    // destroyed here, and that gives back what it kept (and withdraws).
    std::vector<std::shared_ptr<const void>> held;
    std::vector<Waiter> dropped;
    std::vector<std::vector<std::function<void()>>> byMachine;
    {
        std::lock_guard lock(mutex_);
        if (machines_.empty()) return {};
        // Machines in turn, starting where the last pass left off.
        auto start = machines_.lower_bound(next_);
        std::vector<std::map<std::string, std::deque<Waiter>>::iterator> order;
        for (auto it = start; it != machines_.end(); ++it) order.push_back(it);
        for (auto it = machines_.begin(); it != start; ++it) order.push_back(it);
        for (auto machine : order) {
            auto& waiting = machine->second;
            std::vector<std::function<void()>> fitting;
            for (auto it = waiting.begin(); it != waiting.end();) {
                // Locking the anchor keeps it alive while fits() and gone() are asked; the
                // shared_ptr goes into `held` instead of being released here.
                auto anchor = it->anchor.lock();
                const bool anchorGone = !anchor;
                if (anchor) held.push_back(std::move(anchor));
                if (anchorGone || (it->gone && it->gone())) {
                    dropped.push_back(std::move(*it));
                    it = waiting.erase(it);
                } else if (it->fits()) {
                    fitting.push_back(std::move(it->resume));
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
            if (fitting.empty()) continue;
            // The machine after the first served goes first next time.
            if (byMachine.empty()) next_ = machine->first + '\0';
            byMachine.push_back(std::move(fitting));
        }
        std::erase_if(machines_, [](const auto& entry) { return entry.second.empty(); });
        recountLocked();
    }
    // One of each machine's in turn, oldest first within each.
    std::vector<std::function<void()>> woken;
    // Interleaves the machines: with a=[a1,a2] and b=[b1], the rounds give a1, b1, then a2; the
    // loop ends at the first round in which every list is exhausted.
    for (size_t round = 0;; ++round) {
        bool any = false;
        for (auto& fitting : byMachine)
            if (round < fitting.size()) {
                woken.push_back(std::move(fitting[round]));
                any = true;
            }
        if (!any) break;
    }
    return woken;
}

// Removes every waiter with this key on all machines and keeps the others in order; the removed
// ones sit in `gone`, declared outside the locked block, so they are destroyed after the lock is
// released.
void RoomWaiters::withdrawAll(const void* key) {
    std::vector<Waiter> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto& [machine, waiting] : machines_) {
            const auto kept = std::stable_partition(waiting.begin(), waiting.end(),
                                                    [key](const Waiter& w) { return w.key != key; });
            std::move(kept, waiting.end(), std::back_inserter(gone));
            waiting.erase(kept, waiting.end());
        }
        std::erase_if(machines_, [](const auto& entry) { return entry.second.empty(); });
        recountLocked();
    }
}

// Counts under the lock, whereas empty() reads listed_ without it.
size_t RoomWaiters::size() const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& [machine, waiting] : machines_) count += waiting.size();
    return count;
}

// Counts every waiter with this key across all machines, onePerKey or not.
size_t RoomWaiters::waitingOf(const void* key) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& [machine, waiting] : machines_)
        count += static_cast<size_t>(
            std::count_if(waiting.begin(), waiting.end(), [key](const Waiter& w) { return w.key == key; }));
    return count;
}

}  // namespace platform
