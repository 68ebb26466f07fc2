// What real Viewers do, none of which may meet a bound: a LAN of Viewers
// that share one IPv6 /64, a Viewer whose connections vanished without a
// word coming back from the same address, and Viewers taking turns at the
// shared stream's mode.
//
// Each case runs in a process of its own, in a network namespace of its
// own, so that it can give its loopback interface the addresses of a LAN
// (and take one away again) without touching the machine's network.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Support/OwnNetwork.h"
#include "VideoPipelineFixture.h"

namespace {

using testsupport::lanAddress;
using testsupport::setLanAddress;

constexpr const char* kHostAddress = "fd00::1";
// The longest a person waits for a change of the stream's mode to show.
constexpr double kPatienceSeconds = 5.0;
// The longest a vanished Viewer's connections hold their place.
constexpr int kVanishedWithinSeconds = 30;

// The server's ends of the TCP connections from `peer` to one of `ports`,
// found among this process's descriptors (the Viewers' ends are here too,
// but their peer is the Host).
std::vector<int> serverEndsFrom(const std::string& peer, const std::vector<uint16_t>& ports) {
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return found;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        sockaddr_in6 local{}, remote{};
        socklen_t localLength = sizeof local, remoteLength = sizeof remote;
        if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            local.sin6_family != AF_INET6 ||
            ::getpeername(int(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &remote.sin6_addr, text, sizeof text);
        const uint16_t port = ntohs(local.sin6_port);
        if (peer == text && std::find(ports.begin(), ports.end(), port) != ports.end()) found.push_back(int(fd));
    }
    ::closedir(folder);
    return found;
}

int tcpOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, option, &value, &length) == 0 ? value : -1;
}

// The Host's own watch for a vanished peer on `fd`, its times a tenth as
// long (a second at least) so that the kernel acts within a test's time.
// What the Host chose stays its own: whether idle connections are probed at
// all, how many probes go unanswered, and whether data left unacknowledged
// fails the connection; a watch the Host did not set stays unset.
void shortenTheHostsWatch(int fd) {
    auto tenth = [](int seconds) { return std::max(1, (seconds + 9) / 10); };
    const int idle = tenth(tcpOption(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    const int interval = tenth(tcpOption(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle), 0);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval), 0);
    const int userTimeoutMs = tcpOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    if (userTimeoutMs <= 0) return;
    const unsigned shorter = unsigned(std::max(1000, userTimeoutMs / 10));
    EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &shorter, sizeof shorter), 0);
}

// A Viewer on the LAN: its audio connection and its video connection.
struct LanViewer {
    std::string address;
    std::unique_ptr<AuxTestClient> audio;
    std::unique_ptr<PipelineViewer> video;
};

class OwnNetwork : public VideoPipelineTest {
protected:
    OwnNetwork() { bindAddress = kHostAddress; }

    void SetUp() override {
        if (!testsupport::inOwnNetwork())
            GTEST_SKIP() << "runs only in a network namespace of its own (LegitimateUse starts it there)";
        ASSERT_TRUE(testsupport::bringLoopbackUp()) << std::strerror(errno);
        // The Host, and the machines of one /64 beside it.
        for (int n = 1; n <= 9; ++n) {
            if (!setLanAddress(lanAddress(n), true))
                GTEST_SKIP() << "no IPv6 on this machine's loopback: " << std::strerror(errno);
        }
        VideoPipelineTest::SetUp();
    }

    // A Viewer at `address` with both channels connected, not logged in.
    LanViewer connect(const std::string& address) {
        LanViewer viewer{address, nullptr, std::make_unique<PipelineViewer>()};
        viewer.audio = std::make_unique<AuxTestClient>(runtime, server->boundAudioPort(), 0x01, address, kHostAddress);
        viewer.video->client =
            std::make_unique<AuxTestClient>(runtime, server->boundVideoPort(), 0x02, address, kHostAddress);
        return viewer;
    }

    // Logs a connected Viewer in on both channels, or says why not.
    void logIn(LanViewer& viewer, const std::string& name) {
        EXPECT_TRUE(viewer.audio->waitConnected() && viewer.audio->logIn(consoleUser, password, name))
            << name << " at " << viewer.address << ", audio";
        EXPECT_TRUE(viewer.video->client->waitConnected() && viewer.video->client->logIn(consoleUser, password, name))
            << name << " at " << viewer.address << ", video";
    }

    LanViewer logIn(const std::string& address, const std::string& name) {
        auto viewer = connect(address);
        logIn(viewer, name);
        return viewer;
    }

    size_t loggedIn() {
        return server->queue.syncValue(
            [&] { return server->authorizedAudioSessions.size() + server->authorizedVideoSessions.size(); });
    }

    // Lets the stream run for `seconds` while every Viewer listens and
    // watches.
    void watch(double seconds, std::vector<LanViewer>& viewers) {
        std::vector<PipelineViewer*> watching;
        for (auto& v : viewers) watching.push_back(v.video.get());
        run(seconds, watching);
        for (auto& v : viewers) v.audio->settle();
    }

    static size_t audioFrames(const AuxTestClient& client) {
        size_t frames = 0;
        for (const auto& p : client.packets()) frames += p.header.type == AuxPacketType::audioFrame;
        return frames;
    }
};

// A household's or an office's Viewers all sit in one /64, one machine
// before login: all of them connecting at once fit its share, after login
// each is a peer of its own, and none is refused or left without sound and
// picture.
TEST_F(OwnNetwork, DISABLED_EightViewersOfOneSlash64AllLogInAndStream) {
    std::vector<LanViewer> viewers;
    for (int n = 2; n <= 9; ++n) viewers.push_back(connect(lanAddress(n)));
    EXPECT_TRUE(runUntil([&] { return server->pendingConnectionCountForTesting() == 16; }));
    for (auto& v : viewers) logIn(v, "Viewer at " + v.address);
    EXPECT_EQ(loggedIn(), 16u);
    watch(2.0, viewers);
    for (const auto& v : viewers) {
        SCOPED_TRACE(v.address);
        EXPECT_FALSE(v.audio->isClosed());
        EXPECT_FALSE(v.video->client->isClosed());
        EXPECT_GE(audioFrames(*v.audio), 25u) << "half a second of sound in two";
        EXPECT_GE(decodeStream(*v.video), 10u) << "pictures that decode";
    }
    EXPECT_FALSE(logContains("from one source"));
    EXPECT_FALSE(logContains("from one machine"));
    EXPECT_FALSE(logContains("connection cap"));
}

// Six machines of an office's /64 log in while one of them mistypes its
// password five times against a directory with a PAM fail delay: each of
// the others, logging in during one of those fail delays or just after the
// last, is in within a second; the one mistyping is paced by its own
// mistakes alone.
TEST_F(OwnNetwork, DISABLED_SixMachinesOfOneSlash64LogInWithinASecondWhileOneMistypes) {
    server->stopForTermination();
    auto scripted = std::make_shared<ScriptedDirectory>();
    scripted->failDelaySeconds = 2;
    V230HostAudioAuxServerConfiguration configuration;
    configuration.directory = scripted;
    startServer(configuration);

    std::vector<std::unique_ptr<AuxTestClient>> colleagues;
    for (int n = 3; n <= 7; ++n) {
        colleagues.push_back(
            std::make_unique<AuxTestClient>(runtime, server->boundAudioPort(), 0x01, lanAddress(n), kHostAddress));
        ASSERT_TRUE(colleagues.back()->waitConnected() && colleagues.back()->requestIdentity()) << lanAddress(n);
    }
    auto loggedIn = [](AuxTestClient& client) {
        for (const auto& p : client.packets())
            if (p.header.type == AuxPacketType::hostSessionInfo) return true;
        return false;
    };
    // While the directory holds the k-th wrong password in its fail delay,
    // the k-th colleague logs in; how long it took, in virtual time.
    std::vector<double> took;
    bool inGate = false;  // the colleague's own check passes the gate too
    scripted->gate = [&] {
        const size_t k = took.size();
        if (std::exchange(inGate, true) || k + 1 >= colleagues.size()) return;
        const struct Leave {
            bool& flag;
            ~Leave() { flag = false; }
        } leave{inGate};
        auto& colleague = *colleagues[k];
        const double sent = platform::Clock::uptimeSeconds();
        colleague.send(AuxPacketType::viewerLogin,
                       colleague.sealedLogin({consoleUser, "right " + std::to_string(k), "Colleague", std::nullopt}));
        colleague.flush();
        took.push_back(runUntil([&] { return loggedIn(colleague); }, 5) ? platform::Clock::uptimeSeconds() - sent
                                                                        : 1e9);
    };
    // The one mistyping, on a new connection each time, as a Viewer retries.
    auto attempt = [&](const std::string& typed) {
        AuxTestClient typo(runtime, server->boundAudioPort(), 0x01, lanAddress(2), kHostAddress);
        if (!typo.waitConnected() || !typo.requestIdentity()) return std::string("no proof");
        typo.send(AuxPacketType::viewerLogin, typo.sealedLogin({consoleUser, typed, "Typo", std::nullopt}));
        typo.flush();
        for (int i = 0; i < 200 && !typo.isClosed() && !loggedIn(typo); ++i) {
            advance(0.25);
            runUntil([&] { return typo.isClosed() || loggedIn(typo); }, 0.05);
        }
        return loggedIn(typo) ? std::string("logged in") : typo.isClosed() ? std::string("closed") : "waiting";
    };
    for (int k = 0; k < 5; ++k) EXPECT_EQ(attempt("wrong"), "closed") << k;
    // The last colleague logs in just after the fifth mistake, which paces
    // the one mistyping for the next 4 s, and nobody else.
    auto& last = *colleagues.back();
    const double sent = platform::Clock::uptimeSeconds();
    last.send(AuxPacketType::viewerLogin, last.sealedLogin({consoleUser, "right last", "Colleague", std::nullopt}));
    last.flush();
    for (int i = 0; i < 100 && !runUntil([&] { return loggedIn(last); }, 0.05); ++i) advance(0.05);
    took.push_back(loggedIn(last) ? platform::Clock::uptimeSeconds() - sent : 1e9);
    ASSERT_EQ(took.size(), colleagues.size());
    for (size_t k = 0; k < took.size(); ++k) EXPECT_LE(took[k], 1.0) << "colleague " << k;
    EXPECT_EQ(scripted->snapshot().size(), 2 * colleagues.size());
    for (auto& c : colleagues) EXPECT_TRUE(loggedIn(*c) && !c->isClosed());
    EXPECT_EQ(attempt("right at last"), "logged in");
}

// A Viewer whose network went away (a laptop closed, a Wi-Fi that dropped)
// left its connections without a FIN, and now comes back from the same
// address. Its dead connections fill its place under the cap until the Host
// notices they are gone: every logged-in connection is probed while idle,
// and one whose data goes unacknowledged fails, so the Viewer gets back in.
// It vanishes twice: once while the Host has nothing to send it (only the
// probes can tell), once in the middle of its stream (only the
// unacknowledged data can: probes are not sent while data waits).
TEST_F(OwnNetwork, DISABLED_AViewerWhoseConnectionsVanishedGetsBackIn) {
    const std::string address = lanAddress(10);
    ASSERT_TRUE(setLanAddress(address, true));
    auto loggedInFrom = [&] {
        return serverEndsFrom(address, {server->boundAudioPort(), server->boundVideoPort()});
    };
    // The Host's ends of the Viewer's connections: watched as the Host
    // watches them, in a tenth of the time.
    auto vanish = [&] {
        ASSERT_TRUE(setLanAddress(address, false));
        for (const int fd : loggedInFrom()) {
            EXPECT_EQ(tcpOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << "an idle connection is probed";
            const int idle = tcpOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                      interval = tcpOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                      probes = tcpOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
            EXPECT_LE(idle + interval * probes, kVanishedWithinSeconds) << idle << " + " << interval << " x " << probes;
            const int userTimeoutMs = tcpOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
            EXPECT_GT(userTimeoutMs, 0) << "unacknowledged data fails a connection";
            EXPECT_LE(userTimeoutMs, kVanishedWithinSeconds * 1000);
            shortenTheHostsWatch(fd);
        }
    };
    // A tenth of the longest a vanished Viewer holds its place, and a
    // margin for the kernel's own timers.
    constexpr double kShortenedSeconds = kVanishedWithinSeconds / 10.0 + 10;
    auto allClosed = [&] { return loggedIn() == 0; };

    // Three visits of audio and video fill the address's place; the Viewer
    // has read all the Host sent when its machine drops off the LAN: what
    // the Host sends it goes nowhere, and nothing comes back, not even a
    // reset.
    std::vector<LanViewer> vanished;
    for (int visit = 0; visit < 3; ++visit) vanished.push_back(logIn(address, "Laptop"));
    watch(0.5, vanished);
    ASSERT_EQ(loggedIn(), AuxAdmission::maxLoggedInPerSource);
    ASSERT_EQ(loggedInFrom().size(), AuxAdmission::maxLoggedInPerSource);
    vanish();
    // Virtual time stands still, so the Host sends nothing: the
    // connections are idle.
    EXPECT_TRUE(runUntil(allClosed, kShortenedSeconds)) << "the idle connections of the vanished Viewer were closed";

    // Back on the LAN, the same address: the Viewer logs in and streams,
    // and drops off again while the Host streams to it.
    ASSERT_TRUE(setLanAddress(address, true));
    std::vector<LanViewer> back;
    back.push_back(logIn(address, "Laptop"));
    watch(1.0, back);
    EXPECT_EQ(loggedIn(), 2u);
    EXPECT_GE(audioFrames(*back[0].audio), 10u);
    EXPECT_GE(decodeStream(*back[0].video), 5u);
    vanish();
    // The Host keeps streaming meanwhile, a little virtual time for each
    // tenth of a second of real time that the kernel takes.
    for (int slice = 0; slice < int(kShortenedSeconds * 10) && !allClosed(); ++slice) {
        advance(0.02);
        runUntil(allClosed, 0.1);
    }
    EXPECT_TRUE(allClosed()) << "the streaming connections of the vanished Viewer were closed";

    ASSERT_TRUE(setLanAddress(address, true));
    std::vector<LanViewer> again;
    again.push_back(logIn(address, "Laptop"));
    watch(1.0, again);
    EXPECT_EQ(loggedIn(), 2u);
    EXPECT_GE(audioFrames(*again[0].audio), 10u);
    EXPECT_GE(decodeStream(*again[0].video), 5u);
}

// Six people on the LAN take turns choosing the shared stream's mode (a
// codec, a chroma, a frame rate): each one's choice is applied within a
// person's patience, and nobody's request is refused or closes anything.
TEST_F(OwnNetwork, DISABLED_SixViewersTakingTurnsAtTheStreamsModeEachGetTheirs) {
    std::vector<LanViewer> viewers;
    for (int n = 2; n <= 7; ++n) viewers.push_back(logIn(lanAddress(n), "Viewer " + std::to_string(n)));
    watch(1.0, viewers);
    const VideoStreamCodec codecs[] = {VideoStreamCodec::h264, VideoStreamCodec::hevc};
    const VideoChromaMode chromas[] = {VideoChromaMode::yuv420, VideoChromaMode::yuv444};
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < viewers.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + viewers[i].address);
            auto request = smallRequest();
            request.codec = codecs[(i + round) % 2];
            request.chromaMode = chromas[(i / 2 + round) % 2];
            request.fps = static_cast<uint8_t>(24 + i + 6 * round);
            request.controlIntent = CaptureModeControlPayload::intentExplicit;
            viewers[i].video->client->send(AuxPacketType::captureModeControl, request.encode());
            auto applied = [&] {
                const auto current = server->queue.syncValue([&] { return server->streamControl.currentCaptureRequest; });
                return current.codec == request.codec && current.chromaMode == request.chromaMode &&
                       current.fps == request.fps;
            };
            double waited = 0;
            for (; waited < kPatienceSeconds && !applied(); waited += 0.25) watch(0.25, viewers);
            EXPECT_TRUE(applied()) << "applied within " << kPatienceSeconds << " s";
        }
    }
    watch(1.0, viewers);
    for (const auto& v : viewers) {
        SCOPED_TRACE(v.address);
        EXPECT_FALSE(v.audio->isClosed());
        EXPECT_FALSE(v.video->client->isClosed());
        EXPECT_GE(decodeStream(*v.video), 1u);
    }
    EXPECT_EQ(loggedIn(), 12u);
    for (const auto& line : logLines()) EXPECT_EQ(line.find("refus"), std::string::npos) << line;
}

// Runs one of the cases above in a child process with a network namespace
// of its own: the child enters it (as root, or in a user namespace of its
// own where the machine allows one) and runs this test program again with
// just that case. Its output is the case's.
TEST(LegitimateUse, NothingRealViewersDoMeetsABound) {
    const char* const uses[] = {
        "EightViewersOfOneSlash64AllLogInAndStream",
        "SixMachinesOfOneSlash64LogInWithinASecondWhileOneMistypes",
        "AViewerWhoseConnectionsVanishedGetsBackIn",
        "SixViewersTakingTurnsAtTheStreamsModeEachGetTheirs",
    };
    for (const char* use : uses) {
        SCOPED_TRACE(use);
        const auto run = testsupport::runInOwnNetwork(std::string("OwnNetwork.DISABLED_") + use);
        if (auto skip = testsupport::judgeOwnNetworkRun(run)) GTEST_SKIP() << *skip;
    }
}

}  // namespace
