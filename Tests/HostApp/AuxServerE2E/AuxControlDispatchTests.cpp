// What a logged-in Viewer's control messages reach, and how malformed ones
// are answered.

#include <gtest/gtest.h>

#include "AuxServerTestFixture.h"
#include "HostApp/Protocol/VideoControlPayloads.h"

namespace {

// Tests that control packets sent by logged-in Viewer clients over the audio and video aux links
// reach the right handlers, and that malformed, misrouted or unused ones are logged and dropped.
// The fixture logs in one audio and one video client as "Viewer", with the picture held still
// first. The tests then send packets through sendAndSettle and check the server log, the posted
// input events, hook callbacks, or server fields read through server->queue. Every send also
// checks that the session stayed open, so each case shows that a bad message never ends a
// connection.
class Dispatch : public AuxServerTest {
protected:
    void SetUp() override {
        AuxServerTest::SetUp();
        holdThePictureStill();
        audio = audioClient();
        // ASSERT_TRUE inside SetUp stops the test body from running if either login fails, so
        // every test can rely on both clients being logged in.
        ASSERT_TRUE(audio->logIn(consoleUser, password, "Viewer"));
        video = videoClient();
        ASSERT_TRUE(video->logIn(consoleUser, password, "Viewer"));
        video->acknowledgeFrames();
    }
    // Settling before the closed check lets the server finish handling the packet, so a disconnect
    // it causes is seen here and not in a later step.
    void sendAndSettle(AuxTestClient& client, AuxPacketType type, std::vector<uint8_t> payload) {
        client.send(type, payload);
        client.settle();
        EXPECT_FALSE(client.isClosed()) << "a control message must never end the session";
    }
    std::unique_ptr<AuxTestClient> audio;
    std::unique_ptr<AuxTestClient> video;
};

struct BadPayloadCase {
    AuxPacketType type;
    std::vector<uint8_t> payload;
    // A substring searched for in the server log after the case's packet has been handled.
    const char* logText;
};

// Every case goes over the audio client, including video-side types, so this only checks payload
// validation, not channel routing.
TEST_F(Dispatch, MalformedPayloadsAreLoggedAndDropped) {
    // Most sizes sit just off a valid form: the drag pull accepted in EachMessageReachesItsHandler
    // has 8 bytes, and here 7 zero bytes must be rejected.
    const BadPayloadCase cases[] = {
        {AuxPacketType::audioControl, {}, "bad audio control payload"},
        {AuxPacketType::captureModeControl, {2}, "bad capture mode payload"},
        {AuxPacketType::videoPreferenceControl, {2}, "bad video preference payload"},
        {AuxPacketType::hostDisplayModeControl, {3}, "bad host display mode payload"},
        {AuxPacketType::pointerEvent, {1, 2, 3}, "bad pointer event payload"},
        {AuxPacketType::gestureEvent, std::vector<uint8_t>(15, 0), "bad gesture event payload"},
        {AuxPacketType::hostShortcut, {}, "bad host shortcut payload"},
        {AuxPacketType::keyEvent, {1, 2, 3, 4}, "bad key event payload"},
        {AuxPacketType::rawKeyEvent, std::vector<uint8_t>(10, 0), "bad raw key event payload"},
        {AuxPacketType::systemDefinedKeyEvent, {1}, "bad system-defined key payload"},
        {AuxPacketType::hostPhysicalDisplayControl, {0}, "bad host physical display payload"},
        {AuxPacketType::dragPull, std::vector<uint8_t>(7, 0), "bad drag pull payload"},
        {AuxPacketType::fileTransferPacket, {}, "bad file transfer payload"},
        {AuxPacketType::clipboardTransfer, {'n', 'o', 'p', 'e'}, "bad clipboard payload: "},
    };
    for (const auto& c : cases) {
        sendAndSettle(*audio, c.type, c.payload);
        EXPECT_TRUE(logContains(c.logText)) << c.logText;
    }
    // None of the malformed pointer, gesture or key messages may post an input event or record a
    // video request for any source.
    EXPECT_TRUE(postedEvents().empty());
    EXPECT_TRUE(server->queue.syncValue([&] { return server->streamControl.lastVideoRequestBySource.empty(); }));
}

TEST_F(Dispatch, CaptureRequestIsAnnouncedToLoggedInViewersAndApplied) {
    auto request = CaptureModeControlPayload::preset(VideoCaptureMode::max, VideoChromaMode::yuv420,
                                                     VideoCaptureBackend::headlessVirtual);
    // Setting the Wi-Fi flag is what makes the log end in "route=wifi";
    // ShortCaptureRequestFallsBackToThePreset sends no flag and expects "route=wired".
    request.flags |= CaptureModeControlPayload::flagWiFiRoute;
    sendAndSettle(*video, AuxPacketType::captureModeControl, request.encode());
    EXPECT_TRUE(logContains("capture mode control received: " + request.summary() + " route=wifi"));
    // The request comes from the video client, but the hostStatus announcement is awaited on the
    // audio client, so it reaches a different logged-in connection.
    auto announced = audio->waitForPacket(AuxPacketType::hostStatus);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->text(), "display: requested " + request.summary());
    // Arbitration took it as the first request: the shared request is now Max.
    EXPECT_EQ(server->queue.syncValue([&] { return server->streamControl.currentCaptureRequest.mode; }),
              VideoCaptureMode::max);
}

TEST_F(Dispatch, ShortCaptureRequestFallsBackToThePreset) {
    // Unlike the one-byte payload {2} rejected above, this three-byte payload is accepted and
    // logged as the full Pro preset summary.
    sendAndSettle(*video, AuxPacketType::captureModeControl, {4, 0, 1});
    auto preset = CaptureModeControlPayload::preset(VideoCaptureMode::pro, VideoChromaMode::yuv420,
                                                    VideoCaptureBackend::headlessVirtual);
    EXPECT_TRUE(logContains("capture mode control received: " + preset.summary() + " route=wired"));
}

TEST_F(Dispatch, EachMessageReachesItsHandler) {
    std::vector<std::pair<uint32_t, uint32_t>> pulls;
    // The hooks copy what they receive into local vectors, which the test later compares to exact
    // expected values.
    server->onDragPullRequest = [&](uint32_t snapshot, uint32_t index, const platform::UUID&) {
        pulls.emplace_back(snapshot, index);
    };
    std::vector<FileTransferPacket> filePackets;
    server->onFileTransferPacket = [&](FileTransferPacket p, const platform::UUID&) { filePackets.push_back(p); };

    sendAndSettle(*audio, AuxPacketType::audioControl, {0x05});
    EXPECT_TRUE(logContains("audio: Host output muted for Viewer; Host output muted"));
    EXPECT_TRUE(logContains("exclusive audio enabled for Viewer"));
    sendAndSettle(*video, AuxPacketType::videoPreferenceControl, {1});
    EXPECT_TRUE(logContains("video chroma 4:4:4 exceeds the 4:4:4 encode budget on this canvas; keeping 4:2:0"));
    GestureEventControlPayload gesture;
    gesture.framebufferWidth = gesture.framebufferHeight = 100;
    sendAndSettle(*video, AuxPacketType::gestureEvent, gesture.encode());
    ASSERT_EQ(postedEvents().size(), 1u);
    EXPECT_EQ(postedEvents().back().type, platform::CGEventType::mouseMoved);
    sendAndSettle(*audio, AuxPacketType::hostShortcut, {13});
    // The expected value works out to 7 << 16 = 0x70000, OR 0x0A00, giving 0x70A00.
    EXPECT_EQ(postedEvents().back().data1, (7 << 16) | 0x0A00);
    sendAndSettle(*audio, AuxPacketType::rawKeyEvent, RawKeyEventControlPayload{36, 0, true}.encode());
    EXPECT_EQ(postedEvents().back().keyCode, 36);
    sendAndSettle(*audio, AuxPacketType::systemDefinedKeyEvent, {16, 0});
    // Here 16 << 16 = 0x100000, OR 0x0A00, giving 0x100A00.
    EXPECT_EQ(postedEvents().back().data1, (16 << 16) | 0x0A00);
    // The eight bytes are read as two little-endian 32-bit values: snapshot 7 and index 2.
    sendAndSettle(*audio, AuxPacketType::dragPull, {7, 0, 0, 0, 2, 0, 0, 0});
    EXPECT_EQ(pulls, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 2}}));
    // A two-byte file transfer payload is rejected, yet the session stays usable for the valid
    // listDir packet that follows.
    sendAndSettle(*video, AuxPacketType::fileTransferPacket, {1, 2});
    EXPECT_TRUE(logContains("bad file transfer payload"));
    const FileTransferPacket listing{FileTransferOp::listDir, platform::UUID::random(), 0, 0, "~", {}};
    sendAndSettle(*video, AuxPacketType::fileTransferPacket, listing.encode());
    // Comparing the whole vector shows that the packet reached the handler exactly once and
    // decoded equal to what was sent.
    EXPECT_EQ(filePackets, std::vector<FileTransferPacket>{listing});
    // The video preference above changed the stream, and so does each of
    // these: an applied change holds for a moment before the next is taken.
    advanceThroughTheHold();
    sendAndSettle(*video, AuxPacketType::hostDisplayModeControl, {2});
    EXPECT_TRUE(logContains("host physical native restore skipped: no saved original mode for display 1"));
    advanceThroughTheHold();
    sendAndSettle(*video, AuxPacketType::hostPhysicalDisplayControl, {2});
    EXPECT_TRUE(logContains("remote physical display next already targeting display 1"));
    // A recording is paced with them (after the hold of the display choice).
    advanceThroughTheHold();
    sendAndSettle(*audio, AuxPacketType::hostRecordingControl, {1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    // By now the stream runs, so there is a picture to record.
    EXPECT_TRUE(logContains("recording: started "));
}

TEST_F(Dispatch, AudioControlOnTheVideoChannelIsRejected) {
    // A byte that the audio link would apply, as in EachMessageReachesItsHandler, is refused here,
    // and no exclusive-audio line may appear.
    sendAndSettle(*video, AuxPacketType::audioControl, {0x01});
    EXPECT_TRUE(logContains("audio control rejected on video channel"));
    EXPECT_FALSE(logContains("exclusive audio"));
}

TEST_F(Dispatch, UnusedTypesAreIgnoredAndLoggedOncePerSessionAndType) {
    // A second apart: within one, the peer's log budget for this kind of
    // line (numbers folded) holds the next one back.
    for (int i = 0; i < 3; ++i) sendAndSettle(*audio, AuxPacketType::unused43, {1});
    advance(1);
    sendAndSettle(*audio, AuxPacketType::unused47, {});
    advance(1);
    sendAndSettle(*video, AuxPacketType::unused43, {});
    // The three audio-session sends of type 43 give one line, and the video session's send adds a
    // second, so the count is 2.
    EXPECT_EQ(logCount("aux: ignoring type 43 from session"), 2u);
    EXPECT_EQ(logCount("aux: ignoring type 47 from session"), 1u);
}

TEST_F(Dispatch, HostToViewerTypesFromAViewerAreDropped) {
    // Sending the same type twice from one session still yields only one log line, as the count of
    // 1 below checks.
    sendAndSettle(*audio, AuxPacketType::hostStatus, {'h', 'i'});
    sendAndSettle(*audio, AuxPacketType::hostStatus, {'h', 'i'});
    sendAndSettle(*video, AuxPacketType::videoFrame, std::vector<uint8_t>(100, 0));
    EXPECT_EQ(logCount("aux: host-to-viewer type 8 from session"), 1u);
    EXPECT_EQ(logCount("aux: host-to-viewer type 20 from session"), 1u);
}

TEST_F(Dispatch, BackgroundPresenceIsHeardOnlyFromAnIOSViewersAudioLink) {
    // A plain "Viewer" login is ignored with no log, even though the payload is a valid one byte.
    sendAndSettle(*audio, AuxPacketType::iosBackgroundPresence, {1});
    EXPECT_FALSE(logContains("iOS Viewer backgrounded"));

    auto ios = audioClient();
    ASSERT_TRUE(ios->logIn(consoleUser, password, "iOS Viewer"));
    sendAndSettle(*ios, AuxPacketType::iosBackgroundPresence, {1, 0});  // not exactly one byte
    EXPECT_FALSE(logContains("iOS Viewer backgrounded"));
    sendAndSettle(*ios, AuxPacketType::iosBackgroundPresence, {1});
    EXPECT_TRUE(logContains("power: iOS Viewer backgrounded; keeping Host awake"));
    sendAndSettle(*ios, AuxPacketType::iosBackgroundPresence, {0});
    EXPECT_TRUE(logContains("power: ended iOS Viewer reconnect grace (iOS Viewer returned to foreground)"));
    // A single byte other than 0 or 1 is logged as bad, unlike the two-byte payload above, which
    // was dropped without this log.
    sendAndSettle(*ios, AuxPacketType::iosBackgroundPresence, {5});
    EXPECT_TRUE(logContains("bad iOS background presence state"));
}

TEST_F(Dispatch, EndpointTokenIsReusedForTheSameSession) {
    // fileTransferTokens.at throws if the session has no entry, so a token must already exist from
    // the login before the resend.
    auto id = server->queue.syncValue([&] { return *server->authorizedAudioSessions.begin(); });
    auto first = server->queue.syncValue([&] { return server->fileTransferTokens.at(id); });
    server->queue.sync([&] { server->sendFileTransferEndpoint(id, server->audioSessions.at(id)); });
    auto again = server->queue.syncValue([&] { return server->fileTransferTokens.at(id); });
    EXPECT_EQ(first, again);
    // The reverse index must still map the reused token back to the same session.
    EXPECT_EQ(server->queue.syncValue([&] { return server->fileTransferTokenIndex.at(first); }), id);
    // The Viewer has now heard the same token twice.
    auto a = audio->waitForPacket(AuxPacketType::fileTransferEndpoint);
    auto b = audio->waitForPacket(AuxPacketType::fileTransferEndpoint);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->payload, b->payload);
}

}  // namespace
