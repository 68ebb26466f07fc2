/*
 * Runs dispatch queues on one virtual clock, driven from the thread that installed the runtime.
 * Work lives in items_, a multimap ordered by (due, seq), so items with equal due times keep their
 * posting order. Queue cores forward to the runtime through a weak pointer; other threads may post
 * under m_, and posted_ wakes the driver. runOne is the single step every driver loop uses: it
 * takes the first due item whose queue is neither busy on the driver's stack nor suspended, raises
 * the clock to the item's due time and runs it outside the lock. advance, runUntil, runMainQueue,
 * runSyncOn and semaphoreWait differ in how far they let time move and how they wait when nothing
 * is due, and a held clock stops time so that they wait in real time instead.
 */
#include "Platform/Runtime/VirtualRuntime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// Each call locks the runtime's weak pointer; once the runtime is gone the call does nothing and
// any work handed to it is discarded.
struct VirtualQueueCore : QueueCore {
    std::weak_ptr<VirtualRuntime> runtime;
    VirtualQueueCore(std::string label, std::weak_ptr<VirtualRuntime> rt)
        : QueueCore(std::move(label)), runtime(std::move(rt)) {}
    void enqueue(uint64_t delayNs, Work work) override {
        if (auto rt = runtime.lock()) rt->post(identity, delayNs, std::move(work), statistics);
    }
    void enqueueItem(uint64_t delayNs, const DispatchWorkItemRef& item) override {
        if (auto rt = runtime.lock()) rt->postItem(identity, delayNs, item, statistics);
    }
    void enqueueFirst(Work work) override {
        if (auto rt = runtime.lock()) rt->postFirst(identity, std::move(work), statistics);
    }
    void runSync(const Work& work) override {
        if (auto rt = runtime.lock()) rt->runSyncOn(identity, work, statistics);
    }
    void suspend() override {
        if (auto rt = runtime.lock()) rt->suspendQueue(identity);
    }
    void resume() override {
        if (auto rt = runtime.lock()) rt->resumeQueue(identity);
    }
};

constexpr double kStartDate = 1767603600.0;  // 2026-01-05 09:00:00 UTC

}  // namespace

std::shared_ptr<VirtualRuntime> VirtualRuntime::install() {
    auto rt = std::make_shared<VirtualRuntime>();
    // The calling thread becomes the driver: only it runs queued work, and blocking calls from any
    // other thread wait in real time instead.
    rt->driver_ = std::this_thread::get_id();
    rt->main_ = std::make_shared<VirtualQueueCore>("com.apple.main-thread", rt);
    Runtime::install(rt);
    return rt;
}

bool VirtualRuntime::isDriverThread() const { return std::this_thread::get_id() == driver_; }

uint64_t VirtualRuntime::uptimeNs() {
    std::lock_guard<std::mutex> g(m_);
    return nowNs_;
}

Date VirtualRuntime::now() {
    std::lock_guard<std::mutex> g(m_);
    // The uptime elapsed since the start value of 1000 s is added to kStartDate, so right after
    // install now() equals kStartDate, and after advance(60) it is 60 s later.
    return Date{kStartDate + static_cast<double>(nowNs_ - 1000ull * 1000000000ull) / 1e9};
}

std::shared_ptr<QueueCore> VirtualRuntime::makeQueue(const std::string& label) {
    return std::make_shared<VirtualQueueCore>(label, weak_from_this());
}

std::shared_ptr<QueueCore> VirtualRuntime::mainQueue() { return main_; }

std::shared_ptr<QueueCore> VirtualRuntime::globalQueue(QualityOfService qos) {
    std::lock_guard<std::mutex> g(m_);
    auto& core = globals_[qos];
    // Each quality of service gets its own core, and so its own identity, even though they share
    // one label; the map is filled on first use under m_.
    if (!core) core = std::make_shared<VirtualQueueCore>("com.apple.root.global", weak_from_this());
    return core;
}

void VirtualRuntime::suspendQueue(uint64_t queueIdentity) {
    std::lock_guard<std::mutex> g(m_);
    suspended_.insert(queueIdentity);
    // suspended_ is a multiset that counts nested suspends; only the first one moves the queue's
    // items aside.
    if (suspended_.count(queueIdentity) != 1) return;
    // Its items wait aside, in their order, so that finding the next item
    // to run never walks past a suspended queue's backlog (hundreds of
    // items, for every item run).
    auto& parked = parked_[queueIdentity];
    for (auto it = items_.begin(); it != items_.end();) {
        if (it->second.queue != queueIdentity) {
            ++it;
            continue;
        }
        // it++ moves past the node before extract invalidates it; extracted nodes keep their (due,
        // seq) keys and so their order.
        parked.insert(items_.extract(it++));
    }
}

void VirtualRuntime::resumeQueue(uint64_t queueIdentity) {
    std::lock_guard<std::mutex> g(m_);
    auto it = suspended_.find(queueIdentity);
    // Erasing by iterator removes one suspend, not all of them: two suspends need two resumes
    // before the items return.
    if (it != suspended_.end()) suspended_.erase(it);
    if (!suspended_.count(queueIdentity)) {
        if (auto parked = parked_.find(queueIdentity); parked != parked_.end()) {
            items_.merge(parked->second);
            parked_.erase(parked);
        }
    }
    // Notified even while still suspended; a waiting driver checks again what it can run.
    posted_.notify_all();
}

VirtualRuntime::Items& VirtualRuntime::itemsOfLocked(uint64_t queueIdentity) {
    // For a suspended queue this returns the entry suspendQueue created, so new items join the
    // parked backlog behind the older ones.
    return suspended_.count(queueIdentity) ? parked_[queueIdentity] : items_;
}

void VirtualRuntime::post(uint64_t queueIdentity, uint64_t delayNs, Work work,
                          std::shared_ptr<QueueWorkStatistics> statistics) {
    std::lock_guard<std::mutex> g(m_);
    uint64_t due = nowNs_ + delayNs;
    // seq breaks ties between items due at the same time: two posts for now at 1000 s get keys
    // (1000e9, n) and (1000e9, n+1) and run in that order.
    uint64_t seq = seq_++;
    itemsOfLocked(queueIdentity)
        .emplace(std::make_pair(due, seq), Item{due, seq, queueIdentity, std::move(work), std::move(statistics)});
    posted_.notify_all();
}

void VirtualRuntime::postItem(uint64_t queueIdentity, uint64_t delayNs, const DispatchWorkItemRef& item,
                              std::shared_ptr<QueueWorkStatistics> statistics) {
    std::weak_ptr<VirtualRuntime> weak = weak_from_this();
    // The callback files the item as post does and returns a closure that removes exactly this
    // entry by its key and queue; the closure captures a weak pointer, so it does nothing once the
    // runtime is gone.
    DispatchWorkItem::queue(item, [&](Work run) -> DispatchWorkItem::TakeOff {
        std::pair<uint64_t, uint64_t> key;
        {
            std::lock_guard<std::mutex> g(m_);
            key = {nowNs_ + delayNs, seq_++};
            itemsOfLocked(queueIdentity)
                .emplace(key, Item{key.first, key.second, queueIdentity, std::move(run), std::move(statistics)});
            posted_.notify_all();
        }
        return [weak, queueIdentity, key] {
            if (auto rt = weak.lock()) rt->drop(queueIdentity, key);
        };
    });
}

void VirtualRuntime::drop(uint64_t queueIdentity, std::pair<uint64_t, uint64_t> key) {
    Items::node_type dropped;
    {
        std::lock_guard<std::mutex> g(m_);
        // items_ is tried first, then the queue's parked backlog, since a suspend may have moved
        // the entry there after it was posted.
        if (auto it = items_.find(key); it != items_.end() && it->second.queue == queueIdentity) {
            dropped = items_.extract(it);
        } else if (auto parked = parked_.find(queueIdentity); parked != parked_.end()) {
            if (auto at = parked->second.find(key); at != parked->second.end()) dropped = parked->second.extract(at);
        }
    }
    // `dropped` goes here, outside the lock: what its work held may post
    // or cancel more as it goes.
}

void VirtualRuntime::postFirst(uint64_t queueIdentity, Work work, std::shared_ptr<QueueWorkStatistics> statistics) {
    std::lock_guard<std::mutex> g(m_);
    // Due at 0: before every item queued, which all fell due later.
    uint64_t seq = seq_++;
    // Two postFirst calls get (0, s) and (0, s+1), so the second runs after the first; nowNs_ is
    // untouched because runOne only raises the clock.
    itemsOfLocked(queueIdentity)
        .emplace(std::make_pair(uint64_t{0}, seq), Item{0, seq, queueIdentity, std::move(work), std::move(statistics)});
    posted_.notify_all();
}

bool VirtualRuntime::runOne(uint64_t limit, std::optional<uint64_t> onlyQueue) {
    Item item;
    {
        std::lock_guard<std::mutex> g(m_);
        // While the clock is held, nothing due later than now may run, so time cannot move.
        if (clockHeldLocked()) limit = std::min(limit, nowNs_);
        auto it = items_.begin();
        for (; it != items_.end(); ++it) {
            // Items are sorted by due time, so the first one past the limit ends the scan.
            if (it->first.first > limit) return false;
            if (onlyQueue && it->second.queue != *onlyQueue) continue;
            // A queue already running on this thread is serial: its next
            // item waits until the running one returns.
            if (std::find(busy_.begin(), busy_.end(), it->second.queue) != busy_.end()) continue;
            if (suspended_.count(it->second.queue)) continue;
            break;
        }
        if (it == items_.end()) return false;
        item = std::move(it->second);
        items_.erase(it);
        // The clock only moves forward: an item due at 0 leaves it where it is.
        nowNs_ = std::max(nowNs_, item.due);
        // The queue is marked busy before its work runs, so work that drives the runtime from
        // inside cannot start another item of the same queue.
        busy_.push_back(item.queue);
    }
    runAs(item.queue, item.work, item.statistics.get());
    // Releases the work's captures before taking m_ again, since destroying them may post, which
    // takes m_.
    item.work = nullptr;
    std::lock_guard<std::mutex> g(m_);
    // Removes one entry only; the same queue can be listed more than once when runSyncOn or a
    // nested run pushed it again.
    busy_.erase(std::find(busy_.begin(), busy_.end(), item.queue));
    return true;
}

void VirtualRuntime::runUntilIdle() {
    for (;;) {
        // Read again on each turn, because work may move the clock through sleepFor or advance.
        uint64_t now = uptimeNs();
        if (!runOne(now)) return;
    }
}

void VirtualRuntime::advance(double seconds) {
    // Negative seconds count as zero. Example: at 1000 s, advance(2.5) runs the items due up to
    // 1002.5 s in order, each raising the clock to its due time, then sets the clock to 1002.5 s.
    uint64_t target = uptimeNs() + static_cast<uint64_t>(std::max(0.0, seconds) * 1e9);
    do {
        while (runOne(target)) {
        }
    } while (turnWhileClockHeld());
    std::lock_guard<std::mutex> g(m_);
    nowNs_ = std::max(nowNs_, target);
}

bool VirtualRuntime::runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) {
    // The deadline is in real time; virtual time does not move here, because runUntilIdle runs
    // only what is due now.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(static_cast<int64_t>(realTimeoutSeconds * 1e6));
    for (;;) {
        runUntilIdle();
        if (predicate()) return true;
        // Checked on every turn: called from inside a work item, the item
        // due first may be its own queue's, which cannot run until it
        // returns; the wait would otherwise never see the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(m_);
        // With an item due now the loop turns again at once; otherwise it waits for a post, at
        // most 5 ms, so that the predicate and the deadline are checked again.
        bool runnable = !items_.empty() && items_.begin()->first.first <= nowNs_;
        if (!runnable) posted_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

void VirtualRuntime::holdClock(double realLimitSeconds) {
    std::lock_guard<std::mutex> g(m_);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(static_cast<int64_t>(realLimitSeconds * 1e6));
    // Nested holds are counted, and a later hold can only extend the real-time limit: holdClock(2)
    // then holdClock(5) keeps the clock held until the later of the two limits.
    clockHeldUntil_ = clockHolds_++ == 0 ? until : std::max(clockHeldUntil_, until);
}

void VirtualRuntime::releaseClock() {
    std::lock_guard<std::mutex> g(m_);
    // The limit is left as it is; clockHeldLocked also needs the count above zero.
    if (clockHolds_ > 0) clockHolds_--;
    posted_.notify_all();
}

bool VirtualRuntime::clockHeldLocked() const {
    // A hold past its real-time limit no longer counts, even if it was never released.
    return clockHolds_ > 0 && std::chrono::steady_clock::now() < clockHeldUntil_;
}

bool VirtualRuntime::turnWhileClockHeld() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!clockHeldLocked()) return false;
    }
    // runOne caps at now while the clock is held, so this runs only work that is due.
    if (runOne(uptimeNs())) return true;
    std::unique_lock<std::mutex> lock(m_);
    posted_.wait_for(lock, std::chrono::milliseconds(5));
    return true;
}

size_t VirtualRuntime::pendingCount() {
    std::lock_guard<std::mutex> g(m_);
    size_t parked = 0;
    // The parked items of suspended queues count too.
    for (const auto& [queue, items] : parked_) parked += items.size();
    return items_.size() + parked;
}

void VirtualRuntime::runAs(uint64_t queueIdentity, const Work& work, QueueWorkStatistics* statistics) {
    CurrentQueueScope scope(queueIdentity);
    // Measured in virtual time, so only clock moves made by the work itself, such as sleeps or
    // nested runs, show up in the statistics.
    const uint64_t start = uptimeNs();
    work();
    if (statistics) statistics->record(uptimeNs() - start);
}

void VirtualRuntime::runSyncOn(uint64_t queueIdentity, const Work& work,
                               const std::shared_ptr<QueueWorkStatistics>& statistics) {
    if (!isDriverThread()) {
        // A platform thread waits for the test to run the work.
        postAndWait([&](Work w) { post(queueIdentity, 0, std::move(w), statistics); }, work);
        return;
    }
    // A suspended queue holds the caller until it is resumed: meanwhile
    // everything else falls due in time order, as it would while the
    // caller's thread waits. Nothing left to run means nothing can resume
    // it, a deadlock on a Mac too.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (!suspended_.count(queueIdentity)) break;
        }
        // Items due after now may run here and move the clock, as in advance without a target.
        if (!runOne(UINT64_MAX) && !turnWhileClockHeld()) {
            std::fprintf(stderr, "virtual runtime: sync onto a suspended queue that nothing resumes\n");
            std::abort();
        }
    }
    // Work already due on the queue runs first, as it would on a serial
    // queue; then the caller's work runs inline on this thread.
    uint64_t now = uptimeNs();
    // Only this queue's items that are due now run here.
    while (runOne(now, queueIdentity)) {
    }
    bool wasBusy;
    {
        std::lock_guard<std::mutex> g(m_);
        wasBusy = std::find(busy_.begin(), busy_.end(), queueIdentity) != busy_.end();
        // Marked busy while the work runs, so items it posts to its own queue wait until it
        // returns.
        busy_.push_back(queueIdentity);
    }
    (void)wasBusy;
    runAs(queueIdentity, work, statistics.get());
    std::lock_guard<std::mutex> g(m_);
    busy_.erase(std::find(busy_.begin(), busy_.end(), queueIdentity));
}

void VirtualRuntime::sleepFor(double seconds) {
    if (!isDriverThread()) {
        // Off the driver thread the virtual clock is not touched; the thread sleeps a fixed 100 µs
        // of real time, whatever `seconds` asks.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return;
    }
    advance(seconds);
}

void VirtualRuntime::runMainQueue(double seconds, const std::function<bool()>& until) {
    // Only the driver thread runs queues; any other thread returns at once.
    if (!isDriverThread()) return;
    const uint64_t target = uptimeNs() + static_cast<uint64_t>(std::max(0.0, seconds) * 1e9);
    const uint64_t mainQueue = main_->identity;
    // Inside main-queue work the main queue counts as busy; a modal run is
    // the one case where its work may run nested, so it steps aside here.
    bool nested;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = std::find(busy_.begin(), busy_.end(), mainQueue);
        nested = it != busy_.end();
        if (nested) busy_.erase(it);
    }
    bool stoppedEarly = false;
    for (;;) {
        if (until && until()) {
            stoppedEarly = true;
            break;
        }
        // Stops once nothing is due by target and the clock is not held.
        if (!runOne(target) && !turnWhileClockHeld()) break;
    }
    std::lock_guard<std::mutex> g(m_);
    // An early stop leaves the clock where the last item put it; a full run moves it to target.
    if (!stoppedEarly) nowNs_ = std::max(nowNs_, target);
    // Restores the busy mark of the enclosing main-queue work, so that the main queue's later
    // items wait for that work to return.
    if (nested) busy_.push_back(mainQueue);
}

void VirtualRuntime::semaphoreSignal(SemaphoreState& s) {
    {
        // s.m is released before m_ is taken, so this method never holds both locks at once.
        std::lock_guard<std::mutex> g(s.m);
        s.count++;
        s.cv.notify_all();
    }
    // Wake a driver that waits for posts from other threads.
    std::lock_guard<std::mutex> g(m_);
    posted_.notify_all();
}

bool VirtualRuntime::semaphoreWait(SemaphoreState& s, double timeoutSeconds) {
    auto take = [&] {
        std::lock_guard<std::mutex> g(s.m);
        if (s.count > 0) {
            s.count--;
            return true;
        }
        return false;
    };
    if (!isDriverThread()) {
        // Other threads block on the condition variable until a signal arrives; the timeout is not
        // used on this path.
        std::unique_lock<std::mutex> lock(s.m);
        s.cv.wait(lock, [&] { return s.count > 0; });
        s.count--;
        return true;
    }
    const bool forever = timeoutSeconds < 0;
    const uint64_t deadline =
        forever ? UINT64_MAX : uptimeNs() + static_cast<uint64_t>(timeoutSeconds * 1e9);
    for (;;) {
        if (take()) return true;
        // Any item run or held-clock turn may have signalled, so the count is checked again.
        if (runOne(deadline) || turnWhileClockHeld()) continue;
        if (!forever) {
            std::lock_guard<std::mutex> g(m_);
            // Nothing left can run before the deadline, so the clock jumps to it and take() gets a
            // last look: an 8 s timeout with nothing due returns at once, 8 s later in virtual
            // time.
            nowNs_ = std::max(nowNs_, deadline);
            return take();
        }
        // Nothing can run in virtual time: only another thread can signal.
        std::unique_lock<std::mutex> lock(m_);
        // A bounded real-time wait, woken by the notify of posted_ in semaphoreSignal.
        posted_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

}  // namespace platform
