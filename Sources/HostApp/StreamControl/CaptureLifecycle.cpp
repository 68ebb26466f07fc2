// The shared capture's life: the default start after a login, the build of
// the capture for the request in force with its callbacks wired back here,
// the start retry, restart, retire, pause, idle teardown, and key-frame
// requests. Every capture carries the generation it was built with; the
// generation is the only link between a capture and the current state, so
// anything a retired capture still reports is ignored.

#include <algorithm>

#include "HostApp/AuxServer/V230HostAudioAuxServer.h"
#include "HostApp/Display/HeadlessVirtualDisplay.h"
#include "HostApp/Capture/VideoStreamProfile.h"
#include "Platform/Runtime/Clock.h"
#include "Platform/SimulatedMac/ScreenCaptureKit.h"

using platform::UUID;

namespace {

constexpr double kInitialStartDelaySeconds = 0.45;
constexpr double kPermissionRetrySeconds = 1.0;
constexpr double kPresetRetrySeconds = 0.1;
constexpr double kKeyFrameRepeatSeconds = 0.5;
constexpr int kMaxStartRetries = 6;
// More retired captures than this are worth a warning: the system keeps
// ignoring stop requests.
constexpr size_t kRetiredCaptureWarningCount = 4;

// Gives the status text shown between a capture's build and its first configuration; both the
// start and the restart paths set it.
std::string awaitingConfigSummary(VideoCaptureMode mode) { return "video: awaiting " + modeTitle(mode) + " config"; }

// The longest side the shared canvas may have while the Motion stream runs.
std::optional<int> motionBudgetCap(VideoCaptureMode mode) {
    // Modes other than easy, pro and max give no cap, so the canvas is left unlimited for them
    // even while the Motion stream runs.
    switch (mode) {
        case VideoCaptureMode::easy: return 2560;
        case VideoCaptureMode::pro:
        case VideoCaptureMode::max: return 2880;
        default: return std::nullopt;
    }
}

}  // namespace

// Only one default-start task is pending at a time: a new call cancels the earlier one before
// queueing its own.
void V230HostAudioAuxServer::scheduleInitialVideoCaptureStart() {
    queue.dispatchPrecondition();
    auto& sc = streamControl;
    if (sc.initialVideoCaptureStartTask) sc.initialVideoCaptureStartTask->cancel();
    std::weak_ptr<V230HostAudioAuxServer> weak = weak_from_this();
    sc.initialVideoCaptureStartTask = platform::makeWorkItem([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto& state = self->streamControl;
        // Checked when the task runs, not when it is scheduled: a Viewer's capture-mode request, a
        // sleep, the last Viewer leaving or a capture already built during the wait each make the
        // default start unnecessary.
        if (self->screensAreSleeping || state.videoCaptureModeWasRequested || self->authorizedVideoSessions.empty() ||
            state.videoCapture) {
            return;
        }
        state.initialVideoCaptureStartTask.reset();
        self->publish("video: initial capture-mode request not received; starting default " +
                      modeTitle(state.currentVideoMode));
        auto& request = state.currentCaptureRequest;
        // An explicit choice survives only when it already was this stream.
        if (request.codec != VideoStreamCodec::hevc || request.fps != 60) request.controlIntent = 0;
        request.codec = VideoStreamCodec::hevc;
        request.fps = 60;
        self->applyVideoCaptureMode(state.currentVideoMode);
        // The key frame is asked for now and again half a second later, so a capture still
        // starting up gets the request as well.
        self->requestVideoKeyframeWithDelayedRetry();
    });
    publish("video: awaiting initial capture-mode request");
    queue.asyncAfter(kInitialStartDelaySeconds, sc.initialVideoCaptureStartTask);
}

namespace {

// Replaces a pending start retry with a new one `delay` from now.
void armStartRetry(platform::DispatchWorkItemRef& task, const platform::DispatchQueue& queue, double delay,
                   std::weak_ptr<V230HostAudioAuxServer> weak) {
    // Cancelling first keeps at most one pending retry in each task slot, however often the start
    // fails.
    if (task) task->cancel();
    task = platform::makeWorkItem([weak] {
        if (auto self = weak.lock()) self->startVideoCapture();
    });
    queue.asyncAfter(delay, task);
}

// Both retry kinds call startVideoCapture, so a restart, retire or pause clears them; otherwise a
// retry armed for the old state could start a capture the new state does not want.
void cancelStartRetries(StreamControlState& sc) {
    for (auto* task : {&sc.videoStartPermissionRetryTask, &sc.videoStartPresetRetryTask}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
}

}  // namespace

// Does nothing when the screens sleep, a capture already exists, no session is authorized, video
// is paused or Aux capture is suspended, so callers may call it freely.
void V230HostAudioAuxServer::startVideoCapture() {
    queue.dispatchPrecondition();
    auto& sc = streamControl;
    if (screensAreSleeping || sc.videoCapture || authorizedVideoSessions.empty()) return;
    // A console unlock, a chroma or bit-rate change must not bring video
    // back while the Host says it is paused.
    if (sc.isPaused) return;
    if (sc.auxVideoCaptureSuspendedForZeroFrames) {
        publish("video: Aux capture suspended after zero-frame recovery; waiting on Screen Sharing fallback");
        return;
    }
    // The in-flight count belongs to the capture being replaced and starts again at zero for the
    // new one.
    sc.videoSendInFlight.set(0);

    if (!platform::CGPreflightScreenCaptureAccess()) {
        if (!sc.didRequestScreenCaptureTrust) {
            sc.didRequestScreenCaptureTrust = true;
            platform::CGRequestScreenCaptureAccess();
            broadcastHostError("video: Host needs Screen Recording permission for remote display");
        }
        publish("screen recording permission missing for video, will retry in 1s");
        armStartRetry(sc.videoStartPermissionRetryTask, queue, kPermissionRetrySeconds, weak_from_this());
        return;
    }
    sc.didRequestScreenCaptureTrust = false;

    uint32_t displayID = selectedDisplayID;
    bool requireExactDisplay = displaySelectionIsManual;
    // A headless display that is not active yet is prepared by applyVideoCaptureMode, which takes
    // over the start. A preset that is still pending is polled every 0.1 s, and once ready the
    // capture must use exactly that display.
    if (useHeadlessVirtualDisplay) {
        auto& headless = HeadlessVirtualDisplay::shared();
        if (!headless.stateSnapshot().isActive) {
            publish("video session authorized; preparing headless virtual display");
            applyVideoCaptureMode(sc.currentVideoMode);
            return;
        }
        const auto preset = HeadlessVirtualDisplay::Preset::from(resolvedAdaptiveResolution(sc.currentCaptureRequest));
        if (headless.presetReadiness(preset) == HeadlessVirtualDisplay::PresetReadiness::pending) {
            armStartRetry(sc.videoStartPresetRetryTask, queue, kPresetRetrySeconds, weak_from_this());
            return;
        }
        headless.refreshGeometry(preset);
        requireExactDisplay = true;
    }

    // The request is copied so that the callbacks and profile below keep the request in force at
    // build time, even if currentCaptureRequest changes later.
    const CaptureModeControlPayload request = sc.currentCaptureRequest;
    sc.videoConfigSummary = awaitingConfigSummary(sc.currentVideoMode);
    // Adaptive geometry on a physical display is allowed only when that display is the one Screen
    // Sharing captures, or for a pro-mode request with the HiDPI flag.
    const bool permitsAdaptivePhysicalGeometry =
        request.backend == VideoCaptureBackend::physical &&
        ((screenSharingCaptureDisplayID != 0 && screenSharingCaptureDisplayID == displayID) ||
         (request.mode == VideoCaptureMode::pro && (request.flags & CaptureModeControlPayload::flagHiDPI)));
    // The cap applies only while a Motion stream capture exists, and the flag records whether this
    // build used it.
    std::optional<int> cap;
    if (sc.motionStreamCapture) cap = motionBudgetCap(request.mode);
    sc.sharedCanvasMotionBudgetApplied = cap.has_value();
    const auto profile = VideoStreamProfile::forDisplay(displayID, request, permitsAdaptivePhysicalGeometry, cap);

    // Requests for an iOS built-in display skip profile validation; any other request whose
    // profile fails stops the start with the error shown to Viewers.
    if (!(request.flags & CaptureModeControlPayload::flagIOSBuiltInDisplay)) {
        if (auto error = profile.validationErrorForRequestedMode()) {
            publish("video profile rejected: " + *error);
            broadcastHostError(*error);
            sc.videoConfigSummary = "video stopped: " + *error;
            return;
        }
    }

    // The window is at least 1, even when videoCongestionWindow returns zero or less.
    sc.currentVideoCongestionWindow = std::max(1, videoCongestionWindow(request, profile.fps));
    resetVideoAckWindow();
    // The generation is raised before the capture exists, and every callback below carries it, so
    // reports from any earlier capture fail the isCurrent check.
    const uint64_t generation = ++sc.videoCaptureGeneration;
    auto capture = HostVideoCapture::create(displayID, profile, profile, requireExactDisplay, false);

    // Each callback holds the server weakly and hops onto its queue, except
    // the congestion query and the recording tap, which run on the
    // capture's thread.
    std::weak_ptr<V230HostAudioAuxServer> weak = weak_from_this();
    // Each wrapped piece of work runs on the server queue and is dropped if the server has gone by
    // then.
    auto onQueue = [weak, q = queue](auto work) {
        q.async([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    auto isCurrent = [generation](V230HostAudioAuxServer& s) {
        return s.streamControl.videoCaptureGeneration == generation;
    };
    // Answers on the capture's thread from the blocked counter alone, and reports no congestion
    // once the server is gone.
    capture->checkNetworkCongestion = [weak] {
        auto self = weak.lock();
        return self && self->streamControl.videoEncodeBlocked.value() != 0;
    };
    capture->onStarted = [onQueue, isCurrent, title = profile.title(), displayID] {
        onQueue([isCurrent, title, displayID](V230HostAudioAuxServer& s) {
            if (!isCurrent(s)) return;
            s.streamControl.videoStartRetryAttempts = 0;
            s.publish("aux video started " + title + " display=" + std::to_string(displayID));
        });
    };
    // The generation travels with the configuration, and acceptVideoCaptureConfig decides whether
    // it is current.
    capture->onConfig = [onQueue, generation, request, displayID](const VideoStreamConfigPayload& config) {
        onQueue([config, generation, request, displayID](V230HostAudioAuxServer& s) {
            s.acceptVideoCaptureConfig(config, generation, request, displayID);
        });
    };
    // The capture calls onFrame, so it is alive while the frame is handed on.
    capture->onFrame = [weak, generation, producer = capture.get()](std::span<const uint8_t> bytes, bool isKeyFrame,
                                                                    uint64_t timestampNs) {
        // The frame is not hopped here: broadcastVideoFrame copies it on this thread and checks
        // the generation once it reaches the queue.
        if (auto self = weak.lock())
            self->broadcastVideoFrame(bytes, isKeyFrame, timestampNs, generation, HostVideoStreamKind::shared,
                                      &producer->forceKeyFrameRequested);
    };
    capture->onDisplayLayout = [onQueue, isCurrent](const DisplayLayoutPayload& layout) {
        onQueue([isCurrent, layout](V230HostAudioAuxServer& s) {
            auto& last = s.lastDisplayLayout;
            // A layout equal to the last one announced is neither logged nor broadcast again.
            if (!isCurrent(s) || (last && *last == layout)) return;
            last = layout;
            s.publish("display layout authoritative " + layout.summary());
            s.broadcastDisplayLayout(layout);
        });
    };
    // When the capture saw it, not when the server queue got to it: how
    // long a picture stayed still is the capture's to tell.
    capture->onCapturedFrame = [onQueue, generation] {
        // The timestamp is taken on the capture's thread when the callback fires, before the hop.
        onQueue([generation, at = platform::Clock::uptimeNs()](V230HostAudioAuxServer& s) {
            s.recordCapturedVideoFrame(generation, at);
        });
    };
    capture->onCapturedIdleFrame = [onQueue, generation] {
        onQueue([generation, at = platform::Clock::uptimeNs()](V230HostAudioAuxServer& s) {
            s.recordCapturedIdleVideoFrame(generation, at);
        });
    };
    capture->onSample = [onQueue, generation](bool submitted) {
        onQueue([generation, submitted](V230HostAudioAuxServer& s) { s.recordVideoSample(submitted, generation); });
    };
    // A retry is scheduled before logging. Viewers are not told of diagnostic notices or the
    // "unavailable for ScreenCaptureKit" error, which is the one that drives the retry.
    capture->onError = [onQueue, isCurrent](const std::string& message) {
        onQueue([isCurrent, message](V230HostAudioAuxServer& s) {
            if (!isCurrent(s)) return;
            s.scheduleVideoStartRetryIfNeeded(message);
            s.publish("aux video: " + message);
            if (!isVideoDiagnosticNotice(message) && message.find("unavailable for ScreenCaptureKit") == std::string::npos)
                s.broadcastHostError("video: " + message);
        });
    };
    capture->onRetiredStreamRetained = [onQueue](const std::shared_ptr<HostVideoCapture>& retired) {
        onQueue([retired](V230HostAudioAuxServer& s) {
            auto& list = s.streamControl.retiredVideoCaptures;
            // A retired capture is listed once; the warning is repeated on every report while more
            // than four are listed.
            if (std::find(list.begin(), list.end(), retired) == list.end()) list.push_back(retired);
            if (list.size() > kRetiredCaptureWarningCount)
                s.publish("video: multiple retired captures retained; ScreenCaptureKit daemon ignored stopCapture");
        });
    };
    capture->onRetiredStreamRecovered = [onQueue](const std::shared_ptr<HostVideoCapture>& retired) {
        onQueue([retired](V230HostAudioAuxServer& s) { std::erase(s.streamControl.retiredVideoCaptures, retired); });
    };

    // The capture is stored before reconcileSharedCanvasWiFiDeliveryShaping runs, so that call
    // sees the rebuilt capture.
    sc.videoCapture = capture;
    reconcileSharedCanvasWiFiDeliveryShaping("shared capture rebuilt");
    // Runs on the capture's thread; each frame records the source size and is appended only while
    // a recording exists.
    capture->onRecordingFrame = [weak](const std::shared_ptr<platform::PixelBuffer>& buffer, uint64_t timestampNs) {
        auto self = weak.lock();
        if (!self) return;
        if (CadenceProbe::requested()) self->streamControl.cadenceDebugSharedCapture.record(timestampNs);
        self->recording.hostRecordingSourceSize.set(buffer->width(), buffer->height());
        if (auto recorder = self->recording.hostRecording.load()) recorder->appendVideo(buffer, timestampNs);
    };
    // Started last, once every callback is wired, so no early event finds a callback missing.
    capture->start();
}

// Retries only headless starts that failed with the ScreenCaptureKit-unavailable error while video
// sessions exist and before any configuration has arrived.
void V230HostAudioAuxServer::scheduleVideoStartRetryIfNeeded(const std::string& afterError) {
    queue.dispatchPrecondition();
    auto& sc = streamControl;
    if (!useHeadlessVirtualDisplay || afterError.find("unavailable for ScreenCaptureKit") == std::string::npos ||
        videoSessions.empty() || sc.lastVideoConfig) {
        return;
    }
    if (sc.videoStartRetryAttempts >= kMaxStartRetries) {
        publish("aux video retry exhausted for display " + std::to_string(selectedDisplayID));
        return;
    }
    const int attempt = ++sc.videoStartRetryAttempts;
    // The delay grows by 0.4 s per attempt and is capped at 2 s: attempts 1 to 6 wait 0.4, 0.8,
    // 1.2, 1.6, 2.0 and 2.0 seconds.
    const double delay = std::min(attempt * 0.4, 2.0);
    char line[128];
    std::snprintf(line, sizeof line, "aux video retry %d/%d waiting for display %u in %.2fs", attempt,
                  kMaxStartRetries, selectedDisplayID, delay);
    publish(line);
    restartVideoCapture(delay);
}

void V230HostAudioAuxServer::restartVideoCapture(double afterSeconds) {
    queue.dispatchPrecondition();
    auto& sc = streamControl;
    if (screensAreSleeping || authorizedVideoSessions.empty()) return;
    if (sc.auxVideoCaptureSuspendedForZeroFrames) {
        publish("video: restart skipped while Screen Sharing fallback is active");
        return;
    }
    // The old capture is moved out so that the stop below is the only place it is still used.
    auto old = std::move(sc.videoCapture);
    sc.videoCapture.reset();
    // The delayed start below checks this generation, so a later restart, retire or pause
    // supersedes this one.
    const uint64_t generation = ++sc.videoCaptureGeneration;
    // A Viewer's change that stopped the stream holds the next one back
    // until the Viewers watching have it again (a paused stream is not
    // started again: nothing to wait for).
    if (!sc.isPaused) sc.changePacer.streamStopped();
    // Pending start retries, the old configuration and idle frame packets all belong to the
    // capture being replaced.
    cancelStartRetries(sc);
    sc.lastVideoConfig.reset();
    sc.videoConfigSummary = awaitingConfigSummary(sc.currentVideoMode);
    sc.framePackets.releaseIdle();

    if (isPreflightingHeadlessCaptureForSleep) {
        // The sleep preflight holds this queue until the new capture is
        // ready, so a start queued behind it would only run after the Mac
        // slept: build it now. Only the old capture's stop goes elsewhere.
        if (old) captureLifecycleQueue.async([old] { old->stop(true); });
        startVideoCapture();
        return;
    }

    std::weak_ptr<V230HostAudioAuxServer> weak = weak_from_this();
    // The old capture is stopped on the lifecycle queue, and only after that does the start get
    // queued on the server queue, so the two captures never run together on this path.
    captureLifecycleQueue.async([weak, old, generation, afterSeconds, serverQueue = queue] {
        // Stopped even when the server is gone: a capture left running
        // would keep its encoder threads busy for nobody.
        if (old) old->stop(true);
        if (weak.expired()) return;
        // A negative delay is treated as zero, and the start is re-checked against the generation,
        // sleep, sessions and pause when it fires.
        serverQueue.asyncAfter(std::max(0.0, afterSeconds), [weak, generation] {
            auto self = weak.lock();
            if (!self || self->streamControl.videoCaptureGeneration != generation || self->screensAreSleeping ||
                self->authorizedVideoSessions.empty() || self->streamControl.isPaused) {
                return;
            }
            self->startVideoCapture();
        });
    });
}

// Unlike a restart, this stops the capture without building another; the raised generation ignores
// anything the retired capture still reports.
void V230HostAudioAuxServer::retireVideoCaptureOnLifecycleQueue() {
    queue.dispatchPrecondition();
    auto& sc = streamControl;
    ++sc.videoCaptureGeneration;
    cancelStartRetries(sc);
    auto retired = std::move(sc.videoCapture);
    sc.videoCapture.reset();
    sc.lastVideoConfig.reset();
    sc.framePackets.releaseIdle();
    // Stopping may block until the stream has stopped; never on this queue.
    if (retired) captureLifecycleQueue.async([retired] { retired->stop(true); });
}

// Calling it with the current state does nothing. A pause stops both video and audio; a resume
// reapplies the current request, through the iOS built-in path when its flag is set, and then
// restarts audio.
void V230HostAudioAuxServer::setPaused(bool paused) {
    queue.dispatchPrecondition();
    auto& sc = streamControl;
    if (paused == sc.isPaused) return;
    sc.isPaused = paused;
    if (paused) {
        // Nothing starts the stream again: a change's hold waits for it no
        // more.
        sc.changePacer.streamPaused();
        // Raising the generation here also makes a restart's pending delayed start give up.
        ++sc.videoCaptureGeneration;
        cancelStartRetries(sc);
        auto stopped = std::move(sc.videoCapture);
        sc.videoCapture.reset();
        if (stopped) captureLifecycleQueue.async([stopped] { stopped->stop(true); });
        stopAudioCapture(true);
        return;
    }
    if (sc.currentCaptureRequest.flags & CaptureModeControlPayload::flagIOSBuiltInDisplay) {
        applyIOSBuiltInDisplayCaptureRequest(sc.currentCaptureRequest);
    } else {
        applyVideoCaptureMode(sc.currentVideoMode);
    }
    startAudioCapture();
}

// All zero-frame recovery state is cleared before the capture is retired, and the headless display
// is released last, once no capture uses it.
void V230HostAudioAuxServer::performVideoCaptureIdleTeardown() {
    queue.dispatchPrecondition();
    auto& sc = streamControl;
    if (sc.initialVideoCaptureStartTask) sc.initialVideoCaptureStartTask->cancel();
    sc.initialVideoCaptureStartTask.reset();
    cancelPendingHeadlessCaptureTransition();
    stopMotionStream("media idle teardown", true);
    sc.videoCaptureModeWasRequested = false;
    sc.auxVideoCaptureSuspendedForZeroFrames = false;
    sc.suspendedVideoCaptureRequest.reset();
    sc.zeroVideoWindows = 0;
    sc.videoZeroFrameRecoveryAttempts = 0;
    sc.nextVideoZeroFrameRecoveryNs = 0;
    sc.wakeRapidZeroFrameRecoveryDeadline.reset();
    sc.videoSendInFlight.set(0);
    sc.videoEncodeBlocked.set(0);
    retireVideoCaptureOnLifecycleQueue();
    sc.activeVideoCaptureDisplayID = 0;
    sc.videoStartRetryAttempts = 0;
    releaseHeadlessVirtualDisplayIfIdle();
}

// The key frame is asked for now and again after half a second. The Motion stream is asked as well
// only when an authorized session is an iOS Viewer.
void V230HostAudioAuxServer::requestVideoKeyframeWithDelayedRetry() {
    queue.dispatchPrecondition();
    if (authorizedVideoSessions.empty()) return;
    auto ask = [](V230HostAudioAuxServer& s) {
        auto& sc = s.streamControl;
        if (sc.videoCapture) sc.videoCapture->forceKeyFrameRequested.set(1);
        const bool iosViewer = std::any_of(s.authorizedVideoSessions.begin(), s.authorizedVideoSessions.end(),
                                           [&](const UUID& id) { return s.isIOSViewerSession(id); });
        if (iosViewer && sc.motionStreamCapture) sc.motionStreamCapture->forceKeyFrameRequested.set(1);
    };
    ask(*this);
    std::weak_ptr<V230HostAudioAuxServer> weak = weak_from_this();
    queue.asyncAfter(kKeyFrameRepeatSeconds, [weak, ask] {
        auto self = weak.lock();
        if (self && !self->screensAreSleeping && !self->authorizedVideoSessions.empty()) ask(*self);
    });
}

// Each counter ignores reports carrying an older generation, so a retired capture's late frames
// and samples count for nothing.
void V230HostAudioAuxServer::recordCapturedVideoFrame(uint64_t generation, uint64_t capturedNs) {
    if (generation != streamControl.videoCaptureGeneration) return;
    streamControl.videoCaptureFrames++;
    streamControl.changePacer.streamCaptured(true, capturedNs);
}

void V230HostAudioAuxServer::recordCapturedIdleVideoFrame(uint64_t generation, uint64_t capturedNs) {
    if (generation != streamControl.videoCaptureGeneration) return;
    streamControl.videoCaptureIdleFrames++;
    streamControl.changePacer.streamCaptured(false, capturedNs);
}

void V230HostAudioAuxServer::recordVideoSample(bool submitted, uint64_t generation) {
    if (generation != streamControl.videoCaptureGeneration) return;
    (submitted ? streamControl.videoEncodeSubmits : streamControl.videoEncodeDrops)++;
}
