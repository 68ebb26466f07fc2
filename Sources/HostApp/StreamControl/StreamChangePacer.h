#pragma once
// StreamChangePacer is responsible for how often Viewers' requests may
// rebuild or reconfigure the shared stream or start a second encode of it:
// capture modes (type 18), chroma preferences (21), the Host's display mode
// (24), the physical display choice (34) and recording starts and stops
// (50). It is one for the whole Host, whoever asks: once a change has been
// applied, it holds for the hold of its kind, and only then is the next
// one applied, one change a hold however many peers or connections ask.
// A peer's requests of one kind are coalesced to its latest, which takes
// its turn from when it arrived; waiting changes are applied in that order,
// one per hold. A change whose hold sees the stream stopped for a rebuild
// holds, besides, from when the stream is back at its pace, or shows a
// still picture (waited for at most streamWaitSeconds), a whole hold and
// as long again as the stream was down: the Viewers watching get a whole
// hold of stream between two rebuilds, and at least half of the time,
// however long a rebuild takes on a busy machine. A fresh encoder's first
// frames come a few a second while it fills its buffers, so its first
// frame is not the stream back.
// A change that only repeats the one applied last (same peer,
// kind and value, nothing applied in between), or whose session has gone,
// is dropped when its turn comes, before it takes a hold: a Viewer that
// left costs the others no wait. The first change after a quiet hold is
// applied at once, so a Viewer that asks now and then waits for nothing.
//
// Why: every one of these rebuilds the encoder, switches a display or opens
// a movie writer, and a Viewer may send them at any rate; applied one by
// one they took the server queue and the stream from every other Viewer,
// and paced per connection or per peer, more connections or more peers
// bought more rebuilds.
//
// Sequence: the server queue only. Held by the server in its stream-control
// state; a hold that ends after the server is gone does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Runtime/Dispatch.h"

class StreamChangePacer {
public:
    enum class Kind : uint8_t { captureMode, videoPreference, hostDisplayMode, physicalDisplayAction, recording };

    // How long an applied change holds before the next one is applied. A
    // display switch rebuilds the stream some time after it is made, so a
    // shorter hold left the other Viewers a stream that was mostly rebuilds.
    static constexpr double streamHoldSeconds = 1.0;
    static constexpr double displayHoldSeconds = 2.0;
    // A movie writer opened or closed: cheaper than a rebuild, but a start
    // encodes the shared picture a second time.
    static constexpr double recordingHoldSeconds = 1.0;
    // The longest a rebuilt stream is waited for before its hold runs
    // anyway: a capture that does not come back holds the next change back
    // no longer than this.
    static constexpr double streamWaitSeconds = 3.0;
    // The longest hold: waiting this long lets the next held change through.
    static constexpr double holdSeconds = displayHoldSeconds;
    // Frames this close are a stream at its pace whatever its rate: a
    // fresh encoder's first frames come further apart.
    static constexpr uint64_t slowestPaceNs = 100'000'000;
    // A change stops the stream at the latest as its hold ends, and the
    // hold then runs from when the stream is back, or its wait ended,
    // lengthened by the time it was down.
    static constexpr double longestHoldSeconds = holdSeconds + 2 * streamWaitSeconds + holdSeconds;
    // Whether a change of this kind stops the shared stream until it is
    // rebuilt (a recording encodes it a second time, and stops nothing).
    static constexpr bool rebuildsTheStream(Kind kind) { return kind != Kind::recording; }
    static constexpr double holdSecondsFor(Kind kind) {
        switch (kind) {
            case Kind::hostDisplayMode:
            case Kind::physicalDisplayAction:
                return displayHoldSeconds;
            case Kind::recording:
                return recordingHoldSeconds;
            default:
                return streamHoldSeconds;
        }
    }

    StreamChangePacer();

    // Applies `apply` on `queue` now, or in its turn once the holds before
    // it end, unless a newer request of the same peer and kind takes its
    // place first. `peer` is the principal the request is charged to (the
    // Viewer's address); `value` (the decoded request in its wire form, a
    // few bytes) tells a repeat from a change; `stillWanted` is asked when
    // its turn comes, and false (its session has gone) drops it without a
    // hold. Server queue only, always the same one; both run there.
    void submit(const platform::DispatchQueue& queue, const std::string& peer, Kind kind,
                std::span<const uint8_t> value, std::function<bool()> stillWanted, std::function<void()> apply);

    // The shared stream was stopped to be rebuilt (the first time during
    // the hold of the change applied last counts). Server queue.
    void streamStopped();
    // The shared stream delivered a frame captured at `frameTimestampNs`;
    // `paceNs` is the longest gap between two frames of the stream at its
    // pace. The first frame after a stop that counted to come within the
    // pace of the one before it, within the wait, starts the rest of the
    // hold. Server queue.
    void streamFlowing(uint64_t frameTimestampNs, uint64_t paceNs);
    // The shared stream's capture saw its picture change (a complete
    // frame) or stay still (an idle report). A still screen sends no more
    // frames, so once a frame of the rebuilt stream has been delivered and
    // the picture stayed still for longer than slowestPaceNs the stream is
    // back; `capturedNs` is when the capture saw it, however late the
    // report reaches the server queue. Server queue.
    void streamCaptured(bool changed, uint64_t capturedNs);
    // The shared stream was paused: it is not started again, so a stop
    // that counted is waited for no more. Server queue.
    void streamPaused();

    // Whether the hold of the change applied last still runs.
    bool holding() const;
    size_t pendingCount() const;
    // Changes applied and changes coalesced or dropped since the start, for
    // the statistics line and for tests.
    uint64_t appliedCount() const;
    uint64_t coalescedCount() const;

private:
    struct Change {
        std::string peer;
        Kind kind;
        std::vector<uint8_t> value;
        std::function<bool()> stillWanted;
        std::function<void()> apply;
    };
    struct Applied {
        std::string peer;
        Kind kind;
        std::vector<uint8_t> value;
    };
    // Shared with the pending end of the hold, which holds it weakly: the
    // pacer lives inside the server and may go before the queue runs it.
    struct State {
        // One entry per peer and kind (at most peers x kinds), in the order
        // the latest arrived.
        std::vector<Change> pending;
        // When the hold of the change applied last ends counted from when
        // it was applied; when the stream stopped during it, and when it
        // was first back at its pace within its wait; the capture time of
        // the last frame since the stop.
        std::optional<uint64_t> holdEndsNs;
        std::optional<uint64_t> streamStoppedNs;
        std::optional<uint64_t> streamFlowedNs;
        std::optional<uint64_t> lastFrameNs;
        // The first idle report since the capture last saw its picture
        // change.
        std::optional<uint64_t> stillSinceNs;
        std::optional<Applied> lastApplied;
        std::optional<platform::DispatchQueue> queue;
        platform::DispatchWorkItemRef holdEnd;
        uint64_t applied = 0;
        uint64_t coalesced = 0;
    };

    // Applies the first waiting change that is neither a repeat nor gone,
    // and sets the end of its hold if more wait.
    static void applyNext(const std::shared_ptr<State>& state);
    static void scheduleHoldEnd(const std::shared_ptr<State>& state, double seconds);
    void rescheduleHoldEnd();
    void streamBack();
    // When the hold of the change applied last ends, all counted.
    static uint64_t holdEnd(const State& state);
    static void run(State& state, Change change);

    std::shared_ptr<State> state_;
};
