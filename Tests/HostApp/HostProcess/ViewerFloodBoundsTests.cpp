// Every packet type and file-channel operation a Viewer can send, flooded
// from one logged-in Viewer against a whole Host in a child process (the
// real runtime, its queues and threads, an in-memory user directory), while
// a second Viewer watches video. Each row of the table in docs/PROTOCOL.md
// ("What each Viewer packet costs the Host") is a row here: its own bound,
// and for all of them the watcher keeps its rate, a third Viewer logs in
// within a second, the Host's memory and log stay bounded and a SIGTERM
// still ends it within 3 s.
//
// The rows are split into a few groups, one Host each, so that ctest runs
// them side by side; the rows of a group run one after another, each
// against a baseline of the watcher's rate taken just before it, which
// keeps the comparison fair on a loaded machine. This test program's side
// is one thread: non-blocking sockets served by poll(). The flood itself is
// sent from a process of its own (FloodProcess), so that the processors the
// Host is judged on are not the flood's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "../../../bench/BenchHost.h"
#include "Support/OwnNetwork.h"
#include "Support/TestSupport.h"
#include "HostApp/HostProbeDelegate.h"
#include "HostApp/Capture/CaptureModeControlPayload.h"
#include "HostApp/AuxServer/AuxAdmission.h"
#include "HostApp/Protocol/FileTransferEndpointPayload.h"
#include "HostApp/StreamControl/StreamChangePacer.h"
#include "Platform/AppKit/AppKitApplication.h"
#include "Platform/Media/BitmapImage.h"
#include "Platform/Runtime/Clock.h"
#include "Platform/Runtime/WorkLedger.h"
#include "Platform/SimulatedMac/CoreGraphicsDisplays.h"
#include "VelantrixProfiles/Clipboard/ClipboardTransfer.h"
#include "VelantrixProfiles/FileTransfer/FileTransferChannelConnection.h"
#include "VelantrixProfiles/FileTransfer/FileTransferPacket.h"
#include "VelantrixProfiles/FileTransfer/FileTransferService.h"

namespace {

using Bytes = std::vector<uint8_t>;
using T = AuxPacketType;
using Op = FileTransferOp;

// The bounds every row shares.
constexpr double kWatcherShare = 0.8;
constexpr double kWatcherShareWhileTheStreamIsRebuilt = 0.5;
constexpr double kThirdLoginSeconds = 1.0;
// The flooder connects from 127.0.0.1; the others are other peers.
constexpr const char* kWatcherAddress = "127.0.0.2";
constexpr const char* kThirdViewerAddress = "127.0.0.3";
// 64 MiB: a row leaves a few MiB at most (what the heaps keep of its
// flood's and its rebuilds' transients), measured on the stream and the
// display it started with, while a flood that left a second 1080p stream
// running, its captured frames and its encoder, adds about 80 MiB.
constexpr double kRssGrowthMiB = 64;
constexpr double kLogGrowthMiB = 16;
// A stop is acted on within a second, whatever a flood left queued.
constexpr double kStopSeconds = 1;
// The row's own lengths: long enough for a rate, short enough for CI.
constexpr double kFloodSeconds = 2.0;
// A flood whose changes rebuild the stream is judged over several holds:
// the Host promises the watcher half of the time across its rebuilds, and
// one rebuild on a loaded machine takes a second or more of a short window.
constexpr double kRebuildFloodSeconds = 8.0;
constexpr double kBaselineSeconds = 1.0;
constexpr double kSettleSeconds = 10;

double now() { return double(platform::Clock::uptimeNs()) / 1e9; }

// A sanitizer's shadow memory and quarantine make RSS figures meaningless
// and its instrumentation the rates: the bounds are for the Host as built
// to run.
#ifdef NORVESSAL_SANITIZED_BUILD
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// --- The Host, in a child process ------------------------------------------

// What main() does, with a directory that knows one user: serves until a
// termination signal and exits with the application's status.
[[noreturn]] void serveAsHost(const std::filesystem::path& root, const std::string& user) {
    platform::Folders::setOverrideRoot(root);
    auto directory = std::make_shared<platform::InMemoryDirectory>();
    directory->setUser(user, kBenchPassword);
    V230HostAudioAuxServerConfiguration config;
    config.audioPort = config.videoPort = config.filePort = 0;
    config.directory = directory;
    config.dnsRegistration = std::make_shared<SilentRegistration>();
    config.routeRecordSource = [] { return BonjourAdvertiser::Routes{}; };
    HostProbeDelegate::runUntilTerminated(HostLaunchFlags{}, config);
}

// The processors the Host is judged on, and the Viewers' side's. Where
// this process may run on three or more, the Host gets all of them but one
// and the Viewers (this process, and the flood's) the last one, so that
// nothing the test does takes the Host's; with fewer, they share them, and
// the flood runs at the lowest weight (FloodProcess).
struct ProcessorSplit {
    cpu_set_t allowed{};
    std::optional<cpu_set_t> host, viewers;
    int count = 0;
};

ProcessorSplit splitProcessors() {
    ProcessorSplit split;
    CPU_ZERO(&split.allowed);
    if (::sched_getaffinity(0, sizeof split.allowed, &split.allowed) != 0) return split;
    split.count = CPU_COUNT(&split.allowed);
    if (split.count < 3) return split;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &split.allowed)) last = cpu;
    cpu_set_t host = split.allowed, viewers;
    CPU_CLR(last, &host);
    CPU_ZERO(&viewers);
    CPU_SET(last, &viewers);
    split.host = host, split.viewers = viewers;
    return split;
}

class ChildHost {
public:
    // Forks before this process starts any thread (it starts none).
    // `machine`, when given, changes the simulated machine in the Host's
    // process before the Host starts; `processors`, when given, are the
    // only ones the Host runs on.
    explicit ChildHost(const std::filesystem::path& root, void (*machine)() = nullptr,
                       const std::optional<cpu_set_t>& processors = std::nullopt)
        : root_(root), log_(root / "host.log") {
        std::filesystem::create_directories(root);
        user_ = platform::SimulatedMachine::current().consoleSession().userName;
        // A forked process has only the thread that forked: the socket
        // thread a test before this one started in this process would be
        // missing from the Host, which would then never answer. ctest runs
        // each test in a process of its own; run by hand, say so.
        const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator());
        if (threads > 1) {
            ADD_FAILURE() << "a whole Host is forked from a process with no other thread; " << threads
                          << " run here (a test before this one started them): run this test alone";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd, STDERR_FILENO);
            if (processors) ::sched_setaffinity(0, sizeof *processors, &*processors);
            if (machine) machine();
            serveAsHost(root, user_);
        }
    }
    ~ChildHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads the ports from "aux: server started".
    bool waitStarted() {
        if (pid_ <= 0) return false;
        const std::regex started("aux: server started audio=(\\d+) video=(\\d+) file=(\\d+)");
        const double deadline = now() + 30;
        while (now() < deadline) {
            std::smatch match;
            const std::string text = logText();
            if (std::regex_search(text, match, started)) {
                audioPort = uint16_t(std::stoi(match[1].str()));
                videoPort = uint16_t(std::stoi(match[2].str()));
                return true;
            }
            platform::sleepFor(0.05);
        }
        return false;
    }
    std::string logText() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    double logMiB() const {
        std::error_code ec;
        return double(std::filesystem::file_size(log_, ec)) / (1 << 20);
    }
    double rssMiB() const { return statusMiB("VmRSS:"); }
    // Its own memory alone: what the libraries it shares with this process
    // map is not.
    double anonymousMiB() const { return statusMiB("RssAnon:"); }
    double statusMiB(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024;
        return 0;
    }
    // The processor time it has used, all its threads together.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's closing parenthesis; utime and
        // stime are the 12th and 13th of them.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i)
            if (i >= 12) ticks += std::stod(field);
        return ticks / double(::sysconf(_SC_CLK_TCK));
    }
    // SIGTERM; the seconds until the process ended, or nothing past `limit`.
    std::optional<double> terminate(double limit) {
        // No child (the fork failed, or it was reaped): kill(-1) would
        // signal every process this one may.
        if (pid_ <= 0) return std::nullopt;
        const double start = now();
        ::kill(pid_, SIGTERM);
        while (now() - start < limit + 2) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = status;
                return now() - start;
            }
            platform::sleepFor(0.01);
        }
        return std::nullopt;
    }
    // Files below the clipboard's inbox, which is in the caches folder.
    size_t inboxFiles() const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(cachesFolder(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().string().find("NorvessalClipboardInbox") != std::string::npos && it->is_regular_file(ec))
                ++n;
        }
        return n;
    }
    // Where Folders puts the caches under an override root.
    std::filesystem::path cachesFolder() const { return root_ / "home" / ".cache"; }
    const std::string& user() const { return user_; }

    // How it ended (waitpid's status), once terminate() saw it end.
    std::optional<int> exitStatus() const { return exitStatus_; }
    // Descriptors it has open now.
    size_t openDescriptors() const {
        std::error_code ec;
        size_t n = 0;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }

    uint16_t audioPort = 0, videoPort = 0;

private:
    std::filesystem::path root_, log_;
    std::string user_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

// --- Viewers on non-blocking sockets -----------------------------------------

// Blocking login on `port`; the socket (non-blocking from then on) or -1.
// Packets after the session information stay in `cutter`.
int logIn(const ChildHost& host, uint16_t port, uint8_t associatedData, AuxPacketCutter& cutter,
          const char* from = nullptr) {
    const int fd = connectLoopback(port, {.from = from, .noDelay = true, .receiveTimeoutSeconds = 10});
    if (fd < 0) return -1;
    const auto proof = challengeHost(fd, cutter).proof;
    if (!proof) return ::close(fd), -1;
    writeAll(fd, makeAuxPacket(T::viewerLogin, 0, sealedLogin(*proof, host.user(), associatedData), 0));
    if (!readUntil(fd, cutter, T::hostSessionInfo)) return ::close(fd), -1;
    return fd;
}

Bytes ftrxFrame(std::span<const uint8_t> payload) {
    Bytes frame(FileTransferChannelConstants::magic.begin(), FileTransferChannelConstants::magic.end());
    const auto n = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(n >> (8 * i)));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// One connection the poll loop serves: what it receives is cut into aux
// packets (or "FTRX" frames) and handed to `onPacket`; what waits in `out`
// goes as the socket takes it.
struct Link {
    int fd = -1;
    bool frames = false;  // the data channel
    AuxPacketCutter cutter{AuxPacketCutter::postLoginPayloadLimit};
    Bytes inFrames;
    Bytes out;
    size_t outAt = 0;
    bool closed = false;
    std::function<void(uint8_t type, uint8_t flags, std::span<const uint8_t>)> onPacket;

    void queue(const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
    void flush() {
        while (outAt < out.size()) {
            const ssize_t n = ::send(fd, out.data() + outAt, out.size() - outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            outAt += size_t(n);
        }
        if (outAt == out.size()) out.clear(), outAt = 0;
    }
    void read() {
        uint8_t buffer[262144];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
            if (n <= 0) return;
            if (frames) {
                inFrames.insert(inFrames.end(), buffer, buffer + n);
                size_t at = 0;
                while (inFrames.size() - at >= 8) {
                    uint32_t length = 0;
                    for (int i = 0; i < 4; ++i) length |= uint32_t(inFrames[at + 4 + i]) << (8 * i);
                    if (inFrames.size() - at - 8 < length) break;
                    if (onPacket) onPacket(0, 0, {inFrames.data() + at + 8, length});
                    at += 8 + length;
                }
                inFrames.erase(inFrames.begin(), inFrames.begin() + long(at));
            } else {
                cutter.append({buffer, size_t(n)});
                for (auto p = cutter.next(); p.status == AuxPacketCutter::Status::packet; p = cutter.next())
                    if (onPacket) onPacket(uint8_t(p.header.type), p.header.flags, p.payload);
            }
        }
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void makeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The packets one Viewer floods: the same bytes over and over, each round
// built anew so that its IDs and sequence numbers move on.
struct Flood {
    Link* link = nullptr;
    std::function<Bytes(uint64_t round)> round;
    uint64_t rounds = 0;
    Bytes bytes;
    size_t at = 0;

    void push() {
        for (int i = 0; i < 64; ++i) {
            if (at == bytes.size()) bytes = round(rounds++), at = 0;
            const ssize_t n = ::send(link->fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return;
            at += size_t(n);
        }
    }
};

double processorSeconds(const rusage& used) {
    return double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// This process's processor time.
double ownCpuSeconds() {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    return processorSeconds(used);
}

// The flood's sending, in a process of its own at the lowest scheduling
// weight: on processors it shares with the Host it takes what the Host and
// this process leave idle, so that the Host is judged on its own work and
// this process, which reads the watcher's frames and acknowledges each at
// once, keeps its place beside the Host. The flood still goes as fast as the
// Host reads it. What the Host sends the flooding Viewer is read here.
class FloodProcess {
public:
    FloodProcess(Link& link, std::function<Bytes(uint64_t round)> round) {
        int control[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return;
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[0]);
            ::setpriority(PRIO_PROCESS, 0, 19);
            Flood flood{&link, std::move(round)};
            bool sending = true;
            // Until this process asks it to stop (or is gone).
            for (;;) {
                pollfd fds[2] = {{control[1], POLLIN, 0}, {link.fd, short(sending ? POLLOUT : 0), 0}};
                if (::poll(fds, sending ? 2 : 1, -1) < 0 && errno != EINTR) break;
                if (fds[0].revents) break;
                if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) sending = false;
                else if (fds[1].revents & POLLOUT) flood.push();
            }
            const uint64_t rounds = flood.rounds;
            [[maybe_unused]] const auto written = ::write(control[1], &rounds, sizeof rounds);
            ::_exit(0);
        }
        ::close(control[1]);
        control_ = pid_ > 0 ? control[0] : (::close(control[0]), -1);
    }
    ~FloodProcess() { stop(); }
    bool running() const { return pid_ > 0; }

    // The processor time it used, once stopped.
    double cpuSeconds() const { return cpuSeconds_; }

    // Ends the flood: the rounds it sent, once it has stopped sending.
    uint64_t stop() {
        if (pid_ <= 0) return rounds_;
        const char stop = 's';
        [[maybe_unused]] const auto written = ::send(control_, &stop, 1, MSG_NOSIGNAL);
        pollfd answer{control_, POLLIN, 0};
        if (::poll(&answer, 1, 10'000) == 1 && ::recv(control_, &rounds_, sizeof rounds_, MSG_WAITALL) != sizeof rounds_)
            rounds_ = 0;
        // It has answered and is exiting; if it has not, it is ended.
        if (answer.revents == 0) ::kill(pid_, SIGKILL);
        rusage used{};
        ::wait4(pid_, nullptr, 0, &used);
        cpuSeconds_ = processorSeconds(used);
        ::close(control_);
        pid_ = -1, control_ = -1;
        return rounds_;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    uint64_t rounds_ = 0;
    double cpuSeconds_ = 0;
};

// What a row saw, for its own bound.
struct Observed {
    std::map<uint8_t, size_t> flooderAux;            // aux packets to the flooding Viewer, by type
    std::map<uint8_t, size_t> flooderOps;            // file-transfer ops to it (any carrier)
    std::map<uint8_t, size_t> watcherAux;            // aux packets to the watcher during the flood
    std::map<std::string, size_t> watcherStatusTexts;  // the watcher's status texts (8), by counted prefix
    size_t watcherKeyFrames = 0;                     // during the flood
    uint64_t rounds = 0;                             // rounds of the mix sent
    double floodSeconds = 0;                         // how long the flood went on
    size_t inboxFiles = 0;
    double rssPeakGrowthMiB = 0;                     // the Host's, during the flood and just after
    size_t mostListingEntries = 0;                   // in one listDirReply to the flooding Viewer
    size_t fullListings = 0;                         // replies that hold the folder whole, or fill a frame
    size_t emptyListings = 0;                        // replies that hold no entry
    double coresBefore = 0;                          // the Host's processor use over the baseline
    double coresDuring = 0;                          // over the flood
    std::optional<double> coresAfter;                // and once the flooding Viewer has gone, when asked
};

enum class Carrier { audio, video, data };

// The watcher's usual stream: cheap enough to hold its rate on a loaded
// machine, so that what lowers it is the flood. A user's choice: the Host
// ignores a Viewer's automatic refresh of the mode in force, and with it a
// change of codec or chroma it carries, so a row's own stream would not
// take effect.
CaptureModeControlPayload watcherRequest() {
    auto r = CaptureModeControlPayload::preset(VideoCaptureMode::physical1080, VideoChromaMode::yuv420,
                                               VideoCaptureBackend::physical);
    r.codec = VideoStreamCodec::h264;
    r.fps = 30;
    r.bitrate = 4'000'000;
    r.controlIntent = CaptureModeControlPayload::intentExplicit;
    return r;
}

struct Row {
    const char* name;
    Carrier carrier;
    // One round of the flood's packets (aux packets, or "FTRX" frames on
    // the data channel), valid and, where the packet has a payload,
    // malformed ones among them.
    std::function<Bytes(uint64_t round)> round;
    double watcherShare = kWatcherShare;
    // The row's own bound, from the table.
    std::function<void(const Observed&)> bound = nullptr;
    // The stream the watcher asks for, when not its usual one: a row that
    // changes the stream's chroma is compared with a stream of the codec
    // that chroma needs.
    std::optional<CaptureModeControlPayload> watcherStream = std::nullopt;
    // A payload whose work is long for each packet floods for longer, so
    // that what piles up has the time to.
    double floodSeconds = kFloodSeconds;
    // The Host's processor use is read again once the flooding Viewer has
    // gone (Observed::coresAfter).
    bool readsTheHostAfter = false;
    // The flooding Viewer logs in on its audio connection alone, and the
    // third Viewer leaves once it is in: the Host acts on a display choice
    // only while no channel has a second Viewer (the watcher holds the
    // video one).
    bool aloneOnEachChannel = false;
};

Bytes aux(T type, const Bytes& payload) { return makeAuxPacket(type, 0, payload, 0); }

// `count` copies of each packet a round holds.
Bytes auxRound(std::initializer_list<std::pair<T, Bytes>> packets, int count = 32) {
    Bytes out;
    for (int i = 0; i < count; ++i)
        for (const auto& [type, payload] : packets) {
            auto p = aux(type, payload);
            out.insert(out.end(), p.begin(), p.end());
        }
    return out;
}

Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

platform::UUID idFor(uint64_t round, uint64_t i) {
    std::array<uint8_t, 16> bytes{};
    for (int b = 0; b < 8; ++b) bytes[b] = uint8_t(round >> (8 * b));
    for (int b = 0; b < 8; ++b) bytes[8 + b] = uint8_t(i >> (8 * b));
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    return platform::UUID{bytes};
}

Bytes fileOp(Op op, const platform::UUID& id, std::string path = {}, Bytes data = {}, uint64_t value1 = 0,
             uint64_t value2 = 0) {
    FileTransferPacket p;
    p.op = op;
    p.batchID = id;
    p.path = std::move(path);
    p.data = std::move(data);
    p.value1 = value1;
    p.value2 = value2;
    return p.encode();
}

// A round of data-channel frames: `count` packets from `make`, and one
// frame that is no packet for each four.
Bytes frameRound(uint64_t round, const std::function<Bytes(uint64_t round, int i)>& make, int count = 32) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        auto f = ftrxFrame(make(round, i));
        out.insert(out.end(), f.begin(), f.end());
        if (i % 4 == 3) {
            auto bad = ftrxFrame(Bytes{0xEE, 1, 2, 3, 4});
            out.insert(out.end(), bad.begin(), bad.end());
        }
    }
    return out;
}

Bytes clipboard(uint64_t sequence, ClipboardTransferItem item) {
    ClipboardTransfer t;
    t.sourceID = "flood-viewer";
    t.sequence = sequence;
    t.items.push_back(std::move(item));
    return *t.encodedData();
}

Bytes pointer(uint8_t mask, uint16_t x) { return cat({{mask}, le16(x), le16(100), le16(1920), le16(1080)}); }

Bytes gesture(uint8_t kind, int16_t dy) {
    return cat({{kind}, le16(10), le16(10), le16(1920), le16(1080), le16(0), le16(uint16_t(dy)), le16(1)});
}

Bytes recording(uint8_t action) { return cat({{action}, le16(0), le16(0), le16(0xFFFF), le16(0xFFFF)}); }


// A request that rebuilds the shared stream is acted on once, then once a
// hold for the whole Host: a few rebuilds over the flood, each announced by
// one configuration, not one per request. One more may come from the third
// Viewer's login, and one where the window cuts a rebuild.
void expectFewRebuilds(const Observed& o) {
    const auto it = o.watcherAux.find(uint8_t(T::videoStreamConfig));
    const size_t configs = it == o.watcherAux.end() ? 0 : it->second;
    EXPECT_LE(double(configs), 1 + o.floodSeconds / StreamChangePacer::streamHoldSeconds + 2)
        << "stream configurations the watcher received";
}

// The status texts every Viewer receives when a request was acted on: a
// capture mode applied, a display chosen.
constexpr const char* kCaptureRequestApplied = "display: requested ";
constexpr const char* kDisplaySelected = "display: selected display ";

// Status texts the watcher received that start with `prefix`.
size_t watcherStatuses(const Observed& o, const std::string& prefix) {
    const auto it = o.watcherStatusTexts.find(prefix);
    return it == o.watcherStatusTexts.end() ? 0 : it->second;
}

// --- The largest payloads of each shape -------------------------------------------

// Rows of one colour, written without a filter: a PNG of a few hundred KiB
// that decodes to a whole picture's pixels. False when libpng fails.
bool writeOneColourRows(png_structp png, png_infop info, uint32_t side, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (uint32_t y = 0; y < side; ++y) png_write_row(png, row);
    png_write_end(png, nullptr);
    return true;
}

// The largest picture the Host takes: 8192 x 8192, its 64 Mi pixels 256 MiB
// once decoded. Made once for the run.
const Bytes& largestPicture() {
    static const Bytes png = [] {
        constexpr uint32_t side = 8192;
        static_assert(uint64_t(side) * side == platform::BitmapImage::maxPixels);
        Bytes out;
        std::vector<png_byte> row(size_t(side) * 3);
        for (size_t x = 0; x < side; ++x) row[3 * x] = 0x20, row[3 * x + 1] = 0x60, row[3 * x + 2] = 0xA0;
        png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = writer ? png_create_info_struct(writer) : nullptr;
        if (info) {
            png_set_write_fn(
                writer, &out,
                [](png_structp w, png_bytep data, size_t n) {
                    auto* bytes = static_cast<Bytes*>(png_get_io_ptr(w));
                    bytes->insert(bytes->end(), data, data + n);
                },
                nullptr);
            if (!writeOneColourRows(writer, info, side, row.data())) out.clear();
        }
        png_destroy_write_struct(&writer, info ? &info : nullptr);
        return out;
    }();
    return png;
}

// A text of 16 MiB: a clipboard transfer the Host takes whole. Two of them,
// so that each transfer changes the value.
constexpr size_t kLargeTextBytes = size_t(16) << 20;
const Bytes& largeTextTransfer(uint64_t which) {
    static const std::array<Bytes, 2> transfers = [] {
        std::array<Bytes, 2> out;
        for (size_t i = 0; i < out.size(); ++i) {
            ClipboardTransferItem text;
            text.text = std::string(kLargeTextBytes, char('a' + i));
            out[i] = aux(T::clipboardTransfer, clipboard(i + 1, text));
        }
        return out;
    }();
    return transfers[which % 2];
}

// Less than what the largest payloads' work takes of a processor while they
// come back to back (about one): that the Host works on them at all.
constexpr double kCoresOfTheWork = 0.2;

// A folder of the Viewer's home with 200,000 entries: its listing is sent
// whole as far as one frame of the data channel carries it.
constexpr const char* kCrowdedFolder = "Crowded";
constexpr int kCrowdedEntries = 200'000;
// A listing that fills what a frame carries past the packet's own fields
// to within a few entries' room.
constexpr size_t kFrameFullBytes = (size_t{8} << 20) - (64 << 10) - (4 << 10);

void makeCrowdedFolder(const std::filesystem::path& root) {
    const auto folder = root / "home" / kCrowdedFolder;
    std::filesystem::create_directories(folder);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << folder;
    char name[32];
    for (int i = 0; i < kCrowdedEntries; ++i) {
        std::snprintf(name, sizeof name, "entry-%06d.txt", i);
        if (::mknodat(dir, name, S_IFREG | 0600, 0) != 0 && errno != EEXIST) {
            ::close(dir);
            FAIL() << "making " << name << ": " << std::strerror(errno);
        }
    }
    ::close(dir);
}

void makeLargestPicture(const std::filesystem::path&) {
    ASSERT_FALSE(largestPicture().empty()) << "the PNG is made";
    std::printf("[ group ] the 8192 x 8192 PNG: %zu bytes\n", largestPicture().size());
}

void makeLargeTextsAndACrowdedFolder(const std::filesystem::path& root) {
    largeTextTransfer(0), largeTextTransfer(1);
    makeCrowdedFolder(root);
}

// --- The table -----------------------------------------------------------------------

std::vector<Row> inputRows() {
    return {
        {"pointer (25)", Carrier::audio,
         [](uint64_t r) {
             return auxRound({{T::pointerEvent, pointer(0, uint16_t(r % 1900))},
                              {T::pointerEvent, pointer(0x01, 5)},
                              {T::pointerEvent, pointer(0, 6)},
                              {T::pointerEvent, {1, 2, 3}}});
         }},
        {"gesture (28)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::gestureEvent, gesture(1, 3)}, {T::gestureEvent, gesture(2, 0)},
                              {T::gestureEvent, gesture(9, 0)}, {T::gestureEvent, {1}}});
         }},
        {"key (30)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::keyEvent, {0x61, 0, 0, 0, 1}}, {T::keyEvent, {0x61, 0, 0, 0, 0}},
                              {T::keyEvent, {0x61, 0}}});
         }},
        {"raw key (32)", Carrier::video,
         [](uint64_t) {
             return auxRound({{T::rawKeyEvent, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                              {T::rawKeyEvent, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                              {T::rawKeyEvent, {0, 0}}});
         }},
        {"system-defined key (33)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::systemDefinedKeyEvent, le16(16)},
                              {T::systemDefinedKeyEvent, le16(0)},
                              {T::systemDefinedKeyEvent, le16(13)},
                              {T::systemDefinedKeyEvent, {1}}});
         }},
        {"frame acknowledgement (26)", Carrier::video,
         [](uint64_t) { return auxRound({{T::videoFrameAck, {}}, {T::videoFrameAck, {9, 9, 9}}}); }},
        {"key-frame request (44)", Carrier::video,
         [](uint64_t) { return auxRound({{T::keyFrameRequest, {}}, {T::keyFrameRequest, {7}}}); },
         kWatcherShare,
         [](const Observed& o) {
             // Acted on at once, then at most once every 0.5 s per source;
             // the stream's own (one each 2 s, one more where the window
             // cuts a period) come on top, and one in flight at each edge
             // of the window may be counted in it. Unpaced, there would be
             // one per frame.
             const double paced = 1 + 2 * kFloodSeconds;
             const double own = kFloodSeconds / 2 + 1;
             EXPECT_LE(double(o.watcherKeyFrames), paced + own + 2) << "key frames the watcher received";
         }},
        {"identity challenge after login (41)", Carrier::audio,
         [](uint64_t) { return auxRound({{T::hostIdentityChallenge, Bytes(32, 7)}, {T::hostIdentityChallenge, {1}}}); },
         kWatcherShare,
         [](const Observed& o) {
             EXPECT_LE(o.flooderAux.count(uint8_t(T::hostIdentityProof)) ? o.flooderAux.at(uint8_t(T::hostIdentityProof)) : 0,
                       2u)
                 << "two proofs after login, then none";
         }},
        {"login again (36)", Carrier::video,
         [](uint64_t) { return auxRound({{T::viewerLogin, Bytes(80, 3)}, {T::viewerLogin, {}}}); },
         kWatcherShare,
         [](const Observed& o) {
             EXPECT_EQ(o.flooderAux.count(uint8_t(T::hostSessionInfo)), 0u) << "a login after login is ignored";
         }},
        {"unused types (43, 46, 47, 48)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::unused43, {1}}, {T::unused46, {}}, {T::unused47, {2, 2}}, {T::unused48, {}}});
         }},
        {"Host-to-Viewer types sent by a Viewer", Carrier::video,
         [](uint64_t) {
             return auxRound({{T::hostStatus, {'h', 'i'}}, {T::videoFrame, {0, 0, 0, 1, 0x65}},
                              {T::hostIdentityProof, Bytes(128, 1)}, {T::dragSnapshotEnd, {1, 0, 0, 0}}});
         }},
        {"audio control (7)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::audioControl, {0x01}}, {T::audioControl, {0x04}}, {T::audioControl, {0x00}},
                              {T::audioControl, {0x02, 1, 0, 0, 0}}, {T::audioControl, {}}});
         }},
        {"iOS background presence (49)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::iosBackgroundPresence, {1}}, {T::iosBackgroundPresence, {0}},
                              {T::iosBackgroundPresence, {5}}, {T::iosBackgroundPresence, {}}});
         }},
    };
}

std::vector<Row> displayRows() {
    return {
        {"capture mode (18)", Carrier::video,
         [](uint64_t r) {
             // The user's choice each time, each a new rate: requests the
             // Host acts on (an automatic refresh of the mode in force is
             // ignored), ending on the watcher's own.
             auto other = watcherRequest();
             other.controlIntent = CaptureModeControlPayload::intentExplicit;
             other.bitrate = 3'000'000 + uint32_t(r % 7) * 100'000;
             auto own = watcherRequest();
             own.controlIntent = CaptureModeControlPayload::intentExplicit;
             return auxRound({{T::captureModeControl, other.encode()},
                              {T::captureModeControl, own.encode()},
                              {T::captureModeControl, {2}},
                              {T::captureModeControl, {}}},
                             4);
         },
         kWatcherShareWhileTheStreamIsRebuilt,
         [](const Observed& o) {
             expectFewRebuilds(o);
             // Each one applied is announced to every Viewer.
             const size_t applied = watcherStatuses(o, kCaptureRequestApplied);
             EXPECT_LE(double(applied), 1 + kFloodSeconds / StreamChangePacer::streamHoldSeconds + 1)
                 << "capture requests applied";
             EXPECT_GE(applied, 1u) << "the flood's requests are acted on";
         }},
        {"video preference (21)", Carrier::video,
         [](uint64_t) {
             return auxRound({{T::videoPreferenceControl, {1}}, {T::videoPreferenceControl, {0}},
                              {T::videoPreferenceControl, {9}}, {T::videoPreferenceControl, {}}},
                             4);
         },
         kWatcherShareWhileTheStreamIsRebuilt, expectFewRebuilds,
         [] {
             // Judged against the dearer of the two streams its requests
             // choose, 4:4:4 (encoded as HEVC): what the flood costs on top
             // of what one Viewer's choice may cost.
             auto hevc = watcherRequest();
             hevc.codec = VideoStreamCodec::hevc;
             hevc.chromaMode = VideoChromaMode::yuv444;
             return hevc;
         }(),
         kRebuildFloodSeconds},
        {"Host display mode (24)", Carrier::audio,
         [](uint64_t) {
             // Ends on the mode the display had, 1080p (the watcher's
             // stream switched it to that), so that the rows after this one
             // meet the display as it was: a native restore puts back the
             // mode from before the Host's first switch, a larger one whose
             // captured frames would count against this row.
             return auxRound({{T::hostDisplayModeControl, {2}}, {T::hostDisplayModeControl, {1}},
                              {T::hostDisplayModeControl, {0}}, {T::hostDisplayModeControl, {9}}},
                             4);
         },
         kWatcherShareWhileTheStreamIsRebuilt, expectFewRebuilds, std::nullopt, kRebuildFloodSeconds},
        {"Host shortcut (29)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::hostShortcut, {10}}, {T::hostShortcut, {5}}, {T::hostShortcut, {3}},
                              {T::hostShortcut, {4}}, {T::hostShortcut, {14}}, {T::hostShortcut, {0xEE}}});
         }},
        {"recording control (50)", Carrier::audio,
         [](uint64_t) {
             return auxRound({{T::hostRecordingControl, recording(1)}, {T::hostRecordingControl, recording(0)},
                              {T::hostRecordingControl, {7}}},
                             8);
         },
         // A recording encodes the shared picture a second time.
         kWatcherShareWhileTheStreamIsRebuilt,
         [](const Observed& o) {
             // Each start or stop acted on answers the Viewer once: one at
             // once, then one a hold; one more may be on its way when the
             // window closes.
             const auto it = o.flooderAux.find(uint8_t(T::hostRecordingState));
             const size_t states = it == o.flooderAux.end() ? 0 : it->second;
             EXPECT_LE(double(states), 1 + kFloodSeconds / StreamChangePacer::recordingHoldSeconds + 1)
                 << "recording states the flooding Viewer received";
         }},
        // On a machine with a second display, flooded by a Viewer alone on
        // its channel, so that the Host acts on its choices: it moves the
        // shared stream from display to display, one choice a hold. Last of
        // the group, as the display it leaves selected is not the one the
        // rows above measured on.
        {.name = "Host physical display (34)",
         .carrier = Carrier::audio,
         .round =
             [](uint64_t) {
                 return auxRound({{T::hostPhysicalDisplayControl, {2}}, {T::hostPhysicalDisplayControl, {1}},
                                  {T::hostPhysicalDisplayControl, {0}}});
             },
         .watcherShare = kWatcherShareWhileTheStreamIsRebuilt,
         .bound =
             [](const Observed& o) {
                 const size_t selected = watcherStatuses(o, kDisplaySelected);
                 EXPECT_GE(selected, 1u) << "the flood's display choices are acted on";
                 EXPECT_LE(double(selected), 1 + o.floodSeconds / StreamChangePacer::displayHoldSeconds + 1)
                     << "displays selected";
             },
         // Choices come due after the third Viewer has left again, and the
         // window holds three switches whole (one at once, then one a
         // hold), each of which stops the stream for the display to settle.
         .floodSeconds = 5.5,
         .aloneOnEachChannel = true},
    };
}

// A second display beside the built-in one, for the display choices.
void addAnExternalDisplay() {
    auto& displays = platform::SimulatedMachine::current().component<platform::SimulatedDisplaySystem>();
    displays.addDisplay(platform::SimulatedDisplaySystem::external1440(2, 1512, 0));
}

std::vector<Row> clipboardRows() {
    return {
        {"clipboard text (27)", Carrier::audio,
         [](uint64_t r) {
             ClipboardTransferItem text;
             text.text = "flood " + std::to_string(r);
             Bytes unknownKind = clipboard(1, text);
             // The same transfer with a kind the Host does not know.
             const std::string kind = "text";
             auto at = std::search(unknownKind.begin(), unknownKind.end(), kind.begin(), kind.end());
             if (at != unknownKind.end()) *at = 'X';
             return auxRound({{T::clipboardTransfer, clipboard(r * 64 + 1, text)},
                              {T::clipboardTransfer, unknownKind},
                              {T::clipboardTransfer, {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1}}},
                             8);
         }},
        {"clipboard files (27)", Carrier::audio,
         [](uint64_t r) {
             Bytes out;
             for (int i = 0; i < 16; ++i) {
                 ClipboardTransferItem files;
                 files.kind = ClipboardTransferItemKind::files;
                 std::string name = std::to_string(i);
                 name += ".txt";
                 files.files.push_back({name, "public.plain-text", {uint8_t(i)}});
                 auto p = aux(T::clipboardTransfer, clipboard(r * 16 + uint64_t(i) + 1, files));
                 out.insert(out.end(), p.begin(), p.end());
             }
             return out;
         },
         kWatcherShare,
         [](const Observed& o) {
             // Coalesced to the latest transfer per Viewer, the inbox bounded:
             // not a folder per transfer sent.
             EXPECT_LT(o.inboxFiles, 256u) << "files in the clipboard inbox after " << o.rounds * 16 << " transfers";
         }},
        {"drag pull (39)", Carrier::audio,
         [](uint64_t r) {
             return auxRound({{T::dragPull, {1, 0, 0, 0, uint8_t(r), 0, 0, 0}}, {T::dragPull, {1, 0}}});
         }},
        {"file-transfer packet on a control connection (31)", Carrier::audio,
         [](uint64_t r) {
             return auxRound({{T::fileTransferPacket, fileOp(Op::listDir, idFor(r, 1), "~")},
                              {T::fileTransferPacket, fileOp(Op::batchEnd, idFor(r, 2))},
                              {T::fileTransferPacket, {4, 1, 2}}},
                             8);
         },
         kWatcherShare,
         [](const Observed& o) {
             const auto replies = o.flooderOps.count(uint8_t(Op::listDirReply)) ? o.flooderOps.at(uint8_t(Op::listDirReply)) : 0;
             EXPECT_GT(replies, 0u) << "listings are answered (at once with \"[]\" past four waiting)";
             EXPECT_LE(replies, o.rounds * 8) << "never more than asked for";
         }},
    };
}

// The largest payload of each shape a Viewer can send, back to back, each
// for long enough that the work they cause could pile up. The Host charges
// that work to the Viewer that sent it and reads no more from it past its
// budget; a value superseded before its work starts is never worked on.
std::vector<Row> clipboardPayloadRows() {
    return {
        {.name = "clipboard of 400 files (27)",
         .carrier = Carrier::audio,
         .round =
             [](uint64_t r) {
                 ClipboardTransferItem files;
                 files.kind = ClipboardTransferItemKind::files;
                 for (int i = 0; i < 400; ++i)
                     files.files.push_back({std::to_string(i) + ".txt", "public.plain-text", {uint8_t(i)}});
                 return aux(T::clipboardTransfer, clipboard(r + 1, files));
             },
         .bound =
             [](const Observed& o) {
                 // Each written file is flushed off the main queue; what is
                 // kept is the inbox's bound, not the transfers sent.
                 EXPECT_LE(o.inboxFiles, 4096u) << "files in the clipboard inbox after " << o.rounds << " transfers";
                 EXPECT_GE(o.inboxFiles, 400u) << "the transfers are acted on";
             },
         .floodSeconds = 6},
        {.name = "clipboard image of 8192 x 8192 (27)",
         .carrier = Carrier::audio,
         .round =
             [](uint64_t r) {
                 ClipboardTransferItem image{ClipboardTransferItemKind::image, std::nullopt, largestPicture(),
                                             "public.png", {}};
                 return aux(T::clipboardTransfer, clipboard(r + 1, image));
             },
         .bound =
             [](const Observed& o) {
                 // Converting one takes a processor for a good part of a
                 // second: the Host's own use shows that they are.
                 EXPECT_GE(o.coresDuring - o.coresBefore, kCoresOfTheWork) << "processors the Host used for the flood";
                 // A picture is converted by rows, one at a time and only
                 // the latest: never a decoded copy (256 MiB), nor a queue
                 // of them.
                 EXPECT_LE(o.rssPeakGrowthMiB, kRssGrowthMiB) << "the Host's peak RSS growth in MiB during the flood";
                 // And once the Viewer has gone, none of its conversions
                 // still runs: the Host is back to serving the watcher.
                 ASSERT_TRUE(o.coresAfter.has_value());
                 EXPECT_LE(*o.coresAfter, o.coresBefore + 0.5)
                     << "processors the Host used a second after the Viewer left (" << o.coresBefore << " before)";
             },
         .floodSeconds = 6,
         .readsTheHostAfter = true},
    };
}

std::vector<Row> bulkPayloadRows() {
    return {
        {.name = "clipboard texts of 16 MiB (27)",
         .carrier = Carrier::audio,
         .round = [](uint64_t r) { return largeTextTransfer(r); },
         .bound =
             [](const Observed& o) {
                 // Decoding each is the Host's work.
                 EXPECT_GE(o.coresDuring - o.coresBefore, kCoresOfTheWork) << "processors the Host used for the flood";
                 // A text in each place a transfer passes (read ahead, read
                 // whole, decoded, waiting as the latest, applied, on the
                 // pasteboard), twice over at most: never a queue of them.
                 EXPECT_LE(o.rssPeakGrowthMiB, 8.0 * double(kLargeTextBytes >> 20))
                     << "the Host's peak RSS growth in MiB during the flood";
             },
         .floodSeconds = 6,
         .readsTheHostAfter = true},
        {.name = "listDir of a 200,000-entry folder (10)",
         .carrier = Carrier::data,
         .round =
             [](uint64_t r) {
                 return frameRound(r, [](uint64_t r, int i) {
                     return fileOp(Op::listDir, idFor(r, uint64_t(i)), std::string("~/") + kCrowdedFolder);
                 });
             },
         .bound =
             [](const Observed& o) {
                 EXPECT_LE(o.mostListingEntries, size_t(kCrowdedEntries));
                 EXPECT_GT(o.fullListings, 0u) << "the folder is listed whole, or as far as a frame carries it";
                 // Four are made at a time per peer; the others wait their
                 // turn, and none is answered as an empty folder.
                 const size_t replies =
                     o.flooderOps.count(uint8_t(Op::listDirReply)) ? o.flooderOps.at(uint8_t(Op::listDirReply)) : 0;
                 EXPECT_EQ(replies, o.fullListings) << "every listing answered holds the folder";
                 EXPECT_EQ(o.emptyListings, 0u) << "listings answered as an empty folder";
                 EXPECT_LE(o.rssPeakGrowthMiB, kRssGrowthMiB) << "the Host's peak RSS growth in MiB during the flood";
             },
         .floodSeconds = 6},
    };
}

std::vector<Row> dataChannelRows() {
    auto count = [](const Observed& o, Op op) {
        return o.flooderOps.count(uint8_t(op)) ? o.flooderOps.at(uint8_t(op)) : size_t{0};
    };
    auto answered = [count](Op op) {
        return [op, count](const Observed& o) { EXPECT_GT(count(o, op), 0u) << "refusals past the bound are answered"; };
    };
    // Batches past the peer's places wait in its own socket for one to
    // free; none is refused while its own batches could still end.
    auto waited = [count](const Observed& o) {
        EXPECT_EQ(count(o, Op::cancelBatch), 0u) << "batches refused past the bound";
    };
    return {
        {"batchStart (1)", Carrier::data,
         [](uint64_t r) {
             return frameRound(r, [](uint64_t r, int i) {
                 return fileOp(Op::batchStart, idFor(r, uint64_t(i)), {}, {}, 1,
                               packBatchStartValue2(FileTransferIntent::copy, 1));
             });
         },
         kWatcherShare, waited},
        {"mkdir, fileStart, fileChunk, fileEnd (2-5)", Carrier::data,
         [](uint64_t r) {
             return frameRound(r, [](uint64_t r, int i) {
                 const auto id = idFor(r, 0);
                 switch (i % 5) {
                     case 0: return fileOp(Op::batchStart, id, {}, {}, 4096, packBatchStartValue2(FileTransferIntent::copy, 1));
                     case 1: return fileOp(Op::mkdir, id, "d");
                     case 2: return fileOp(Op::fileStart, id, "d/f", {}, 4096);
                     case 3: return fileOp(Op::fileChunk, id, "d/f", Bytes(4096, 1), 0);
                     default: return fileOp(Op::fileEnd, id, "d/f", {}, 4096);
                 }
             }, 30);
         }},
        {"batchEnd, batchIntent, cancelBatch (6-8)", Carrier::data,
         [](uint64_t r) {
             return frameRound(r, [](uint64_t r, int i) {
                 const auto id = idFor(r, uint64_t(i / 3));
                 if (i % 3 == 0) return fileOp(Op::batchIntent, id, {}, {}, 3);
                 if (i % 3 == 1) return fileOp(Op::cancelBatch, id);
                 return fileOp(Op::batchEnd, id);
             }, 30);
         }},
        {"directSave (9)", Carrier::data,
         [](uint64_t r) {
             return frameRound(r, [](uint64_t r, int i) {
                 return fileOp(Op::directSave, idFor(r, uint64_t(i)), "~/Downloads/flood-" + std::to_string(i), {}, 1);
             });
         }},
        {"listDir (10)", Carrier::data,
         [](uint64_t r) {
             return frameRound(r, [](uint64_t r, int i) { return fileOp(Op::listDir, idFor(r, uint64_t(i)), "~"); });
         },
         kWatcherShare, answered(Op::listDirReply)},
        {"listDirReply, peerSendResponse (11, 13)", Carrier::data,
         [](uint64_t r) {
             return frameRound(r, [](uint64_t r, int i) {
                 if (i % 2) return fileOp(Op::peerSendResponse, idFor(r, uint64_t(i)), {}, Bytes{'{', '}'});
                 const std::string listing = "[{\"n\":\"a\",\"d\":false}]";
                 return fileOp(Op::listDirReply, idFor(r, uint64_t(i)), "/", Bytes(listing.begin(), listing.end()));
             });
         }},
        {"peerSendRequest (12)", Carrier::data,
         [](uint64_t r) {
             return frameRound(r, [](uint64_t r, int i) {
                 const std::string request =
                     "{\"sourcePaths\":[\"~/flood-missing-" + std::to_string(i) +
                     "\"],\"destination\":\"/tmp\",\"deliveryOptionsRawValue\":0}";
                 return fileOp(Op::peerSendRequest, idFor(r, uint64_t(i)), {}, Bytes(request.begin(), request.end()));
             });
         },
         kWatcherShare, answered(Op::peerSendResponse)},
    };
}

struct Group {
    const char* name;
    std::vector<Row> (*rows)();
    // The row flooding when the stop signal comes: the one whose work piles
    // up where the stop could wait behind it.
    const char* stopDuring;
    // What the rows need below the Host's root, made before it starts.
    void (*prepare)(const std::filesystem::path& root) = nullptr;
    // The root is in memory (tmpfs) where the machine has one: a folder of
    // 200,000 entries takes a second there and a minute on a busy disk.
    // Rows whose cost is the disk's (a sync per file) keep the disk.
    bool rootInMemory = false;
    // What the Host's machine has besides the default, set in its own
    // process: this one starts no thread before the fork.
    void (*machine)() = nullptr;
    // Run in the sanitizer's tree alone, where the others are not.
    bool underSanitizer = false;
};

// ctest shows the group by its name.
void PrintTo(const Group& group, std::ostream* out) { *out << group.name; }

// Under AddressSanitizer the Host is several times slower and its memory
// is the sanitizer's, so no bound that judges speed or RSS holds there: a
// few of the cheapest rows (input, and data-channel requests past their
// bounds) run instead, for what a sanitizer finds while a flood is served,
// dropped and drained. They check what does not depend on speed: the flood
// went out, the row's own bound (refusals past a bound are answered), a
// third Viewer still logs in, the log stays bounded, the watcher's stream
// still runs once the floods are over, and a stop ends the Host cleanly
// (status 0, so no sanitizer report and no leak) within a bound of its own.
std::vector<Row> sanitizedRows() {
    std::vector<Row> rows;
    for (auto group : {inputRows, dataChannelRows})
        for (Row& row : group())
            for (const char* name : {"pointer (25)", "key (30)", "batchStart (1)", "listDir (10)"})
                if (std::string(row.name) == name) rows.push_back(std::move(row));
    return rows;
}
constexpr double kStopSecondsUnderSanitizer = 5;

const Group kGroups[] = {
    {"Input", inputRows, "pointer (25)"},
    {"Display", displayRows, "capture mode (18)", nullptr, false, addAnExternalDisplay},
    {"Clipboard", clipboardRows, "clipboard files (27)"},
    {"DataChannel", dataChannelRows, "batchEnd, batchIntent, cancelBatch (6-8)"},
    {"ClipboardPayloads", clipboardPayloadRows, "clipboard image of 8192 x 8192 (27)", makeLargestPicture},
    {"BulkPayloads", bulkPayloadRows, "clipboard texts of 16 MiB (27)", makeLargeTextsAndACrowdedFolder, true},
    {"Sanitized", sanitizedRows, "batchStart (1)", nullptr, false, nullptr, true},
};

// --- The run ------------------------------------------------------------------------

class ViewerFloodBounds : public ::testing::TestWithParam<Group> {
protected:
    void SetUp() override {
        if (kUnderSanitizer && !GetParam().underSanitizer)
            GTEST_SKIP() << "the bounds hold for the Host as built to run, not under a sanitizer";
        if (!kUnderSanitizer && GetParam().underSanitizer)
            GTEST_SKIP() << "the rows the sanitizer's tree runs; here their groups hold them to every bound";
        std::filesystem::path base = std::filesystem::temp_directory_path();
        if (GetParam().rootInMemory && ::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
        root_ = base / ("norvessal-flood-" + std::string(GetParam().name) + "-" + std::to_string(::getpid()));
        if (GetParam().prepare) {
            GetParam().prepare(root_);
            if (HasFatalFailure()) return;
        }
        // The child would write out again what this process has buffered.
        std::fflush(stdout);
        split_ = splitProcessors();
        host_ = std::make_unique<ChildHost>(root_, GetParam().machine, split_.host);
        if (split_.viewers) ::sched_setaffinity(0, sizeof *split_.viewers, &*split_.viewers);
        std::printf("[ group ] %d processors: %s\n", split_.count,
                    split_.host ? "the Host on all but one, the Viewers on that one"
                                : "the Host and the Viewers share them, the flood at the lowest weight");
        ASSERT_TRUE(host_->waitStarted()) << host_->logText();
        // The watcher and the third Viewer are other machines than the
        // flooder's: a peer's own flood may hold its own connections.
        watcher_.fd = logIn(*host_, host_->videoPort, 0x02, watcher_.cutter, kWatcherAddress);
        ASSERT_GE(watcher_.fd, 0) << "the watcher logs in";
        makeNonBlocking(watcher_.fd);
        watcher_.onPacket = [this](uint8_t type, uint8_t flags, std::span<const uint8_t> payload) {
            if (type == uint8_t(T::videoFrame)) {
                frames_.push_back(now());
                if (flooding_ && (flags & 1)) ++observed_.watcherKeyFrames;
                watcher_.queue(aux(T::videoFrameAck, {}));
            }
            if (flooding_) ++observed_.watcherAux[type];
            // Its own request's status: a flooder's, applied meanwhile,
            // says another stream.
            if (type == uint8_t(T::hostStatus) && !awaitedStatus_.empty() &&
                std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()) == awaitedStatus_)
                ++captureRequestsApplied_;
            if (flooding_ && type == uint8_t(T::hostStatus))
                for (const std::string counted : {kCaptureRequestApplied, kDisplaySelected})
                    if (payload.size() >= counted.size() && std::equal(counted.begin(), counted.end(), payload.begin()))
                        ++observed_.watcherStatusTexts[counted];
        };
        watcher_.queue(aux(T::captureModeControl, watcherRequest().encode()));
        // The stream starts and settles.
        pump(4);
        referenceRate_ = rate(now() - 2, now());
        ASSERT_GT(referenceRate_, 5.0) << "the watcher's stream runs";
    }
    void TearDown() override {
        if (split_.viewers) ::sched_setaffinity(0, sizeof split_.allowed, &split_.allowed);
        if (!host_) return;
        watcher_.close();
        host_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The watcher asks for `stream`; its applied requests counted before.
    size_t askForOwnStream(const CaptureModeControlPayload& stream) {
        awaitedStatus_ = kCaptureRequestApplied + CaptureModeControlPayload::decode(stream.encode())->summary();
        watcher_.queue(aux(T::captureModeControl, stream.encode()));
        return captureRequestsApplied_;
    }

    double rate(double from, double to) const {
        size_t n = 0;
        for (double t : frames_) n += t >= from && t < to;
        return double(n) / (to - from);
    }

    // Serves every link for `seconds`.
    void pump(double seconds) {
        const double until = now() + seconds;
        while (now() < until) {
            // A link the Host has closed (the flooding Viewer's video
            // connection, which acknowledges no frame, after 3 s) is read no
            // more: its end of file would wake this loop at once, every time,
            // and this process would spin on the processors the Host is
            // judged on.
            std::vector<Link*> all;
            for (auto* l : extra_)
                if (!l->closed) all.push_back(l);
            if (!watcher_.closed) all.push_back(&watcher_);
            if (all.empty()) {
                platform::sleepFor(std::max(0.0, until - now()));
                break;
            }
            std::vector<pollfd> fds;
            for (auto* l : all) {
                l->flush();
                short events = POLLIN;
                if (!l->out.empty()) events |= POLLOUT;
                fds.push_back({l->fd, events, 0});
            }
            int timeoutMs = std::max(1, int((until - now()) * 1000));
            if (samplingRss_) timeoutMs = std::min(timeoutMs, 50);
            ::poll(fds.data(), fds.size(), timeoutMs);
            for (size_t i = 0; i < all.size(); ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) all[i]->read();
            }
            if (samplingRss_ && now() >= nextRssSample_) {
                rssPeak_ = std::max(rssPeak_, host_->rssMiB());
                nextRssSample_ = now() + 0.05;
            }
        }
    }

    // The flooding Viewer: both control connections, and its data channel.
    struct Flooder {
        Link audio, video, data;
    };
    bool logInFlooder(Flooder& f, bool audioAlone = false) {
        f.audio.fd = logIn(*host_, host_->audioPort, 0x01, f.audio.cutter);
        if (!audioAlone) f.video.fd = logIn(*host_, host_->videoPort, 0x02, f.video.cutter);
        if (f.audio.fd < 0 || (!audioAlone && f.video.fd < 0)) return false;
        auto endpoint = readUntil(f.audio.fd, f.audio.cutter, T::fileTransferEndpoint);
        auto decoded = endpoint ? FileTransferEndpointPayload::decode(*endpoint) : std::nullopt;
        if (!decoded) return false;
        f.data.fd = connectLoopback(decoded->port, {.noDelay = true});
        if (f.data.fd < 0) return false;
        writeAll(f.data.fd, ftrxFrame(decoded->token));
        f.data.frames = true;
        for (Link* l : {&f.audio, &f.video, &f.data})
            if (l->fd >= 0) makeNonBlocking(l->fd);
        auto onAux = [this](uint8_t type, uint8_t, std::span<const uint8_t> payload) {
            ++observed_.flooderAux[type];
            if (type == uint8_t(T::fileTransferPacket))
                if (auto p = FileTransferPacket::decode(payload)) ++observed_.flooderOps[uint8_t(p->op)];
        };
        f.audio.onPacket = onAux;
        f.video.onPacket = onAux;
        f.data.onPacket = [this](uint8_t, uint8_t, std::span<const uint8_t> payload) {
            auto p = FileTransferPacket::decode(payload);
            if (!p) return;
            ++observed_.flooderOps[uint8_t(p->op)];
            if (p->op == Op::listDirReply) {
                // Each entry has one name.
                const std::string_view listing(reinterpret_cast<const char*>(p->data.data()), p->data.size());
                const std::string_view name = "\"n\":";
                size_t entries = 0;
                for (size_t at = listing.find(name); at != listing.npos; at = listing.find(name, at + name.size()))
                    ++entries;
                observed_.mostListingEntries = std::max(observed_.mostListingEntries, entries);
                if (entries == size_t(kCrowdedEntries) || p->data.size() >= kFrameFullBytes) ++observed_.fullListings;
                if (entries == 0) ++observed_.emptyListings;
            }
        };
        return true;
    }

    // One flood of the row against a fresh baseline: what the watcher and
    // a third Viewer saw.
    struct Attempt {
        double before = 0, during = 0;
        double rssBefore = 0;  // with the watcher's stream for this row running
        std::optional<double> loginSeconds;
        uint64_t rounds = 0;
        double logGrowthMiB = 0;
    };

    Attempt floodOnce(const Row& row) {
        Attempt a;
        observed_ = {};
        // The stream is back (a row before may have rebuilt it) and steady.
        const double recoverUntil = now() + 15;
        double cpuFrom = 0, cpuFromTime = 0;
        do {
            cpuFrom = host_->cpuSeconds(), cpuFromTime = now();
            pump(kBaselineSeconds);
        } while (!kUnderSanitizer && rate(now() - kBaselineSeconds, now()) < kWatcherShare * referenceRate_ &&
                 now() < recoverUntil);
        const double coresBefore = (host_->cpuSeconds() - cpuFrom) / (now() - cpuFromTime);
        // The row before has had its second on the same stream (and more,
        // when it is still above its bound): the rate is read after it.
        checkLastRowSettled();
        a.before = rate(now() - kBaselineSeconds, now());
        a.rssBefore = host_->rssMiB();
        const double logBefore = host_->logMiB();

        Flooder flooder;
        if (!logInFlooder(flooder, row.aloneOnEachChannel)) {
            ADD_FAILURE() << "the flooding Viewer logs in";
            return a;
        }
        extra_ = {&flooder.audio, &flooder.data};
        if (flooder.video.fd >= 0) extra_.push_back(&flooder.video);
        Link& floodLink = row.carrier == Carrier::audio ? flooder.audio
                          : row.carrier == Carrier::video ? flooder.video
                                                          : flooder.data;

        // Half a second in, a third Viewer logs in beside the flood.
        flooding_ = true;
        samplingRss_ = true;
        rssPeak_ = a.rssBefore;
        const double floodStart = now();
        const double cpuAtStart = host_->cpuSeconds(), ownCpuAtStart = ownCpuSeconds();
        FloodProcess flood(floodLink, row.round);
        if (!flood.running()) {
            ADD_FAILURE() << "the flood's process starts";
            for (Link* l : extra_) l->close();
            extra_.clear();
            return a;
        }
        pump(0.5);
        Link third;
        const double loginStart = now();
        third.fd = connectLoopback(host_->audioPort, {.from = kThirdViewerAddress, .noDelay = true});
        if (third.fd >= 0) {
            makeNonBlocking(third.fd);
            HostIdentityChallengePayload challenge;
            challenge.challenge.fill(5);
            third.queue(aux(T::hostIdentityChallenge, challenge.encode()));
            third.onPacket = [&](uint8_t type, uint8_t, std::span<const uint8_t> payload) {
                if (type == uint8_t(T::hostIdentityProof))
                    if (auto proof = HostIdentityProofPayload::decode(payload))
                        third.queue(aux(T::viewerLogin, sealedLogin(*proof, host_->user(), 0x01)));
                if (type == uint8_t(T::hostSessionInfo) && !a.loginSeconds) a.loginSeconds = now() - loginStart;
            };
            extra_.push_back(&third);
        }
        if (row.aloneOnEachChannel) {
            const double floodEnds = floodStart + row.floodSeconds;
            while (third.fd >= 0 && !a.loginSeconds && now() < floodEnds) pump(0.02);
            std::erase(extra_, &third);
            third.close();
        }
        pump(floodStart + row.floodSeconds - now());
        const double floodEnd = now();
        observed_.coresDuring = (host_->cpuSeconds() - cpuAtStart) / (floodEnd - floodStart);
        flooding_ = false;
        a.rounds = observed_.rounds = flood.stop();
        const double ownCores = (ownCpuSeconds() - ownCpuAtStart) / (floodEnd - floodStart);
        const double floodCores = flood.cpuSeconds() / (now() - floodStart);
        observed_.floodSeconds = floodEnd - floodStart;
        // A login still under way is waited for, to report its time.
        const double loginDeadline = now() + 5;
        while (third.fd >= 0 && !a.loginSeconds && now() < loginDeadline) pump(0.05);
        a.during = rate(floodStart + 0.25, floodEnd);
        for (Link* l : extra_) l->close();
        extra_.clear();
        // Whatever the row changed, the watcher asks for its stream again.
        // Where the row's changes are paced, that request waits for their
        // holds: the next row starts once it has been acted on, not in the
        // middle of its flood (a request that repeats the change in force
        // is dropped unannounced: then the longest hold is waited out).
        const size_t ownAppliedBefore = askForOwnStream(watcherStream_);
        const double ownAppliedBy = now() + StreamChangePacer::longestHoldSeconds;
        pump(0.5);
        samplingRss_ = false;
        observed_.rssPeakGrowthMiB = rssPeak_ - a.rssBefore;
        observed_.coresBefore = coresBefore;
        if (row.readsTheHostAfter) {
            const double cpu = host_->cpuSeconds(), from = now();
            pump(1.0);
            observed_.coresAfter = (host_->cpuSeconds() - cpu) / (now() - from);
        }
        a.logGrowthMiB = host_->logMiB() - logBefore;
        // The inbox as the Host leaves it: a transfer is written before the
        // oldest go behind it, later on a loaded machine.
        observed_.inboxFiles = host_->inboxFiles();
        for (const double until = now() + 5; now() < until;) {
            pump(0.25);
            const size_t next = host_->inboxFiles();
            if (next == observed_.inboxFiles) break;
            observed_.inboxFiles = next;
        }
        if (row.watcherShare == kWatcherShareWhileTheStreamIsRebuilt)
            while (captureRequestsApplied_ == ownAppliedBefore && now() < ownAppliedBy) pump(0.1);
        std::printf("[ row ] %-48s %6.0f rounds, watcher %5.1f -> %5.1f fps (%.2f), login %s s, log %+6.2f MiB\n",
                    row.name, double(a.rounds), a.before, a.during, a.before > 0 ? a.during / a.before : 0,
                    a.loginSeconds ? std::to_string(*a.loginSeconds).substr(0, 5).c_str() : "none", a.logGrowthMiB);
        std::printf("[ row ] %-48s peak RSS %+6.1f MiB, inbox %zu files, Host CPU %.2f before, %.2f during%s\n",
                    row.name, observed_.rssPeakGrowthMiB, observed_.inboxFiles, coresBefore, observed_.coresDuring,
                    observed_.coresAfter ? (", " + std::to_string(*observed_.coresAfter).substr(0, 4) + " after").c_str()
                                         : "");
        // Shown, not judged: what the Viewers' side took meanwhile.
        std::printf("[ row ] %-48s Viewers' CPU during the flood: %.2f this process, %.2f the flood's\n", row.name,
                    ownCores, floodCores);
        return a;
    }

    void runRow(const Row& row) {
        SCOPED_TRACE(row.name);
        const auto stream = row.watcherStream.value_or(watcherRequest());
        if (!(stream == watcherStream_)) {
            // The last row is judged on the stream its baseline was taken
            // with: this row's, when of another codec, brings a working set
            // of its own.
            if (lastRow_) {
                pump(kBaselineSeconds);
                checkLastRowSettled();
            }
            // Applied in its turn, after the hold of the last row's last
            // change: the row's baseline is taken on its own stream, not
            // across that rebuild.
            const size_t appliedBefore = askForOwnStream(stream);
            for (const double until = now() + StreamChangePacer::longestHoldSeconds + kSettleSeconds;
                 captureRequestsApplied_ == appliedBefore && now() < until;)
                pump(0.1);
            EXPECT_GT(captureRequestsApplied_, appliedBefore) << "the watcher's own stream is applied";
            watcherStream_ = stream;
            // A new encoder grows its buffers over its first frames, more
            // slowly on a loaded machine: the row's baseline is read once
            // that has stopped, or its growth would be charged to the row.
            double rss = host_->rssMiB();
            for (const double until = now() + kSettleSeconds; now() < until;) {
                pump(kBaselineSeconds);
                const double next = host_->rssMiB();
                const bool still = std::abs(next - rss) < 2;
                rss = next;
                if (still) break;
            }
            // The rate the row's own stream keeps: an encoder of another
            // codec may cost more than the one the group started with.
            referenceRate_ = rate(now() - kBaselineSeconds, now());
        }
        // Judged once: a row measured again until it passes would let an
        // intermittent fault through.
        const Attempt a = floodOnce(row);
        // Its memory is measured once what it left has had a few seconds
        // (held requests acted on, a stopped recording written out): before
        // the next row starts, or after the group's settle.
        lastRow_ = LastRow{row.name, a.rssBefore};

        EXPECT_GT(a.rounds, 0u) << "the flood went out";
        ASSERT_TRUE(a.loginSeconds.has_value()) << "a third Viewer logs in during the flood";
        if (!kUnderSanitizer) {
            EXPECT_GE(a.during, row.watcherShare * a.before)
                << "the watcher's rate: " << a.before << " fps before, " << a.during << " during";
            EXPECT_LE(*a.loginSeconds, kThirdLoginSeconds) << "a third Viewer's login";
        }
        EXPECT_LE(a.logGrowthMiB, kLogGrowthMiB) << "log growth in MiB";
        if (row.bound) row.bound(observed_);
    }

    struct LastRow {
        const char* name;
        double rssBefore;
    };
    std::optional<LastRow> lastRow_;
    void checkLastRowSettled() {
        if (!lastRow_) return;
        if (kUnderSanitizer) return lastRow_.reset();
        double rss = host_->rssMiB();
        // The bound holds 10 s after the flood: a row still above it when
        // the next begins (a rebuild's freed memory not yet trimmed) gets
        // the rest of that time before it is judged.
        if (rss - lastRow_->rssBefore > kRssGrowthMiB) {
            pump(kSettleSeconds);
            rss = host_->rssMiB();
        }
        std::printf("[ row ] %-48s RSS %+6.1f MiB (%.1f -> %.1f)\n", lastRow_->name, rss - lastRow_->rssBefore,
                    lastRow_->rssBefore, rss);
        EXPECT_LE(rss - lastRow_->rssBefore, kRssGrowthMiB) << lastRow_->name << ": RSS after its flood";
        lastRow_.reset();
    }

    std::filesystem::path root_;
    ProcessorSplit split_;
    std::unique_ptr<ChildHost> host_;
    Link watcher_;
    std::vector<Link*> extra_;
    std::vector<double> frames_;
    // The watcher's rate on the stream in force before any flood: a row waits
    // for it to come back.
    double referenceRate_ = 0;
    CaptureModeControlPayload watcherStream_ = watcherRequest();
    bool flooding_ = false;
    // Capture requests the Host said it applied, as the watcher heard.
    size_t captureRequestsApplied_ = 0;
    // The status that says the watcher's own stream was applied.
    std::string awaitedStatus_;
    // The Host's RSS is read every 50 ms during a flood; the highest seen.
    bool samplingRss_ = false;
    double rssPeak_ = 0, nextRssSample_ = 0;
    Observed observed_;
};

TEST_P(ViewerFloodBounds, EveryRowHoldsItsBoundAndLeavesTheOthersTheirs) {
    const double rssStart = host_->rssMiB(), logStart = host_->logMiB();
    const auto rows = GetParam().rows();
    for (const Row& row : rows) runRow(row);
    // The last row is judged as every other one is before the next row:
    // after a baseline's time, and the rest of its 10 s only when its
    // memory is still above the bound.
    const double settle = kUnderSanitizer ? 2 * kBaselineSeconds : kBaselineSeconds;
    pump(settle);
    // Drained: the watcher's stream runs on once the floods are over.
    if (kUnderSanitizer) {
        EXPECT_GT(rate(now() - kBaselineSeconds, now()), 0.0) << "the watcher's stream after the floods";
    }
    checkLastRowSettled();
    const double rssEnd = host_->rssMiB();
    std::printf("[ group ] RSS %.1f MiB at start, %.1f MiB after the last flood; log %+.2f MiB\n", rssStart, rssEnd,
                host_->logMiB() - logStart);
    // Shown, not judged: each row was judged against its own baseline, and
    // the streams rows leave behind (another mode, a recording's encoder)
    // each keep their working set until they close, so a group's sum
    // grows with its rows, not with any flood.

    // A stop arrives while one of the group's rows floods again.
    Flooder flooder;
    ASSERT_TRUE(logInFlooder(flooder));
    extra_ = {&flooder.audio, &flooder.video, &flooder.data};
    const auto stopRow = std::find_if(rows.begin(), rows.end(),
                                      [name = std::string(GetParam().stopDuring)](const Row& r) { return r.name == name; });
    ASSERT_NE(stopRow, rows.end());
    const Row& last = *stopRow;
    FloodProcess flood(last.carrier == Carrier::audio   ? flooder.audio
                       : last.carrier == Carrier::video ? flooder.video
                                                        : flooder.data,
                       last.round);
    ASSERT_TRUE(flood.running()) << "the flood's process starts";
    pump(last.floodSeconds);
    // What it sent is on its way when the stop comes.
    flood.stop();
    const auto stopped = host_->terminate(kUnderSanitizer ? kStopSecondsUnderSanitizer : kStopSeconds);
    for (Link* l : extra_) l->close();
    extra_.clear();
    ASSERT_TRUE(stopped.has_value()) << "SIGTERM ends the Host";
    std::printf("[ group ] SIGTERM during a flood of %s: ended after %.2f s\n", last.name, *stopped);
    if (kUnderSanitizer) {
        EXPECT_LE(*stopped, kStopSecondsUnderSanitizer) << "seconds from SIGTERM to exit";
        const auto status = host_->exitStatus();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "the Host ended with status " << *status << " (a sanitizer's report, or a leak)\n" << host_->logText();
    } else {
        EXPECT_LE(*stopped, kStopSeconds) << "seconds from SIGTERM to exit";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ViewerFloodBounds, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });

// What a packet of 64 MiB held, served whole or cut off by a reset while it
// arrived, leaves the Host's process once it is given back: the Host's RSS
// comes back within a few MiB of where it was, not a packet's worth above.
TEST(LargePacketMemory, WhatAServedOrCutOffPacketHeldLeavesTheProcess) {
    if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer's allocator keeps what it frees in quarantine";
    constexpr size_t kMiB = size_t{1} << 20;
    constexpr double kKeptMiB = 8;
    const auto root = std::filesystem::temp_directory_path() / ("norvessal-large-" + std::to_string(::getpid()));
    std::fflush(stdout);
    ChildHost host(root);
    ASSERT_TRUE(host.waitStarted()) << host.logText();
    AuxPacketCutter cutter(AuxPacketCutter::postLoginPayloadLimit);
    const int fd = logIn(host, host.audioPort, 0x01, cutter, "127.0.0.2");
    ASSERT_GE(fd, 0);
    // Its own memory once it has stopped moving (a bounded wait), and the
    // lowest it reaches within `seconds` from now.
    auto steadyRss = [&] {
        double rss = host.anonymousMiB();
        for (const double until = now() + 10; now() < until;) {
            platform::sleepFor(0.5);
            const double next = host.anonymousMiB();
            if (std::abs(next - rss) < 1) return next;
            rss = next;
        }
        return rss;
    };
    auto lowestWithin = [&](double seconds) {
        double lowest = host.anonymousMiB();
        for (const double until = now() + seconds; now() < until && lowest > 0;) {
            platform::sleepFor(0.1);
            lowest = std::min(lowest, host.anonymousMiB());
        }
        return lowest;
    };
    // Sends `before` and a listing after it; true once the listing is
    // answered, which it is once what came before it was served.
    auto servedWithAListing = [&](Bytes before) {
        const auto listing = platform::UUID::random();
        const Bytes ask = aux(T::fileTransferPacket, FileTransferPacket{Op::listDir, listing, 0, 0, "~", {}}.encode());
        before.insert(before.end(), ask.begin(), ask.end());
        if (!writeAll(fd, before)) return false;
        before = {};
        for (int i = 0; i < 16; ++i) {
            const auto reply = readUntil(fd, cutter, T::fileTransferPacket);
            if (!reply) return false;
            const auto p = FileTransferPacket::decode(*reply);
            if (p && p->op == Op::listDirReply && p->batchID == listing) return true;
        }
        return false;
    };
    // A listing first, so that what its work keeps for good (its queue's
    // thread) is in the baseline.
    ASSERT_TRUE(servedWithAListing({}));
    const double before = steadyRss();
    const Bytes payload(64 * kMiB - 64, 7);

    // Served whole.
    ASSERT_TRUE(servedWithAListing(aux(T::unused43, payload))) << "the listing asked after the large packet is answered";
    const double served = lowestWithin(3);
    std::printf("[ memory ] anonymous RSS %.1f MiB before, %.1f MiB once a 64 MiB packet was served\n", before, served);
    EXPECT_LE(served - before, kKeptMiB) << "MiB the Host kept after serving a 64 MiB packet";

    // Cut off: another peer sends 40 MiB of one and resets its connection.
    AuxPacketCutter otherCutter(AuxPacketCutter::postLoginPayloadLimit);
    const int other = logIn(host, host.audioPort, 0x01, otherCutter, "127.0.0.3");
    ASSERT_GE(other, 0);
    const auto removed = [&] {
        const std::string text = host.logText();
        size_t n = 0;
        for (size_t at = text.find("removed channel=audio"); at != text.npos; at = text.find("removed channel=audio", at + 1))
            ++n;
        return n;
    };
    const size_t removedBefore = removed();
    Bytes partial = aux(T::unused43, payload);
    partial.resize(40 * kMiB);
    ASSERT_TRUE(writeAll(other, partial));
    partial = {};
    const linger reset{1, 0};
    ::setsockopt(other, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(other);
    for (const double until = now() + 10; removed() == removedBefore && now() < until;) platform::sleepFor(0.05);
    ASSERT_GT(removed(), removedBefore) << "the reset session went";
    const double cutOff = lowestWithin(3);
    std::printf("[ memory ] anonymous RSS %.1f MiB once a session reset while 40 MiB of its packet had arrived\n", cutOff);
    EXPECT_LE(cutOff - served, kKeptMiB) << "MiB the Host kept after a packet cut off while it arrived";
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// Forty addresses, each holding the place of a 64 MiB packet it sends all
// but its last MiB of, as fast as the Host reads: once the Host reads no
// more, what it holds for all of them is its documented total (512 MiB),
// not forty packets' worth (2.5 GiB), and another machine still logs in
// within a second. (While they arrive, a buffer growing to the next size is
// briefly held twice: that is the allocator's, not a packet's more.)
// The forty are forty machines, or one machine rotating through the
// addresses of its /64: those share one machine's part of the total.
struct FortyPeers {
    const char* name;
    std::string (*peer)(int i);
    const char* otherMachine;
    bool oneSlash64;
};

const FortyPeers kFortyPeers[] = {
    {"FortyIPv4Machines", [](int i) { return "127.0.0." + std::to_string(10 + i); }, "127.0.0.3", false},
    {"OneIPv6Slash64", [](int i) { return testsupport::lanAddress(10 + i); }, "fd00:0:0:1::3", true},
};

void PrintTo(const FortyPeers& peers, std::ostream* out) { *out << peers.name; }

class HostTotal : public ::testing::TestWithParam<FortyPeers> {};

TEST_P(HostTotal, FortyPeersHoldingLargePacketsStayWithinTheTotalAndAnotherMachineLogsIn) {
    if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer's allocator keeps what it frees in quarantine";
    constexpr size_t kMiB = size_t{1} << 20;
    constexpr int kPeers = 40;
    constexpr double kHeldBoundMiB = 640;
    // Alone, the /64's part is half the total (the other half is a
    // newcomer's); past it the machine borrows half of what the total
    // leaves below its reserve, and one packet of its own sets its rest
    // aside past both: 444 MiB, where forty machines share 512. Each
    // packet's last MiB, set aside and never sent, leaves room for what
    // else the Host holds for forty connections.
    constexpr double kTotalMiB = double(platform::HostByteTotal::kDefaultLimitBytes / kMiB);
    constexpr double kBelowReserveMiB =
        double(platform::HostByteTotal::readLineOf(platform::HostByteTotal::kDefaultLimitBytes) / kMiB);
    constexpr double kOneMachineMiB = (kTotalMiB / 2 + kBelowReserveMiB) / 2 + 64;
    const FortyPeers& peers = GetParam();
    const double bound = peers.oneSlash64 ? kOneMachineMiB : kHeldBoundMiB;
    if (peers.oneSlash64 && !testsupport::inOwnNetwork()) {
        // The addresses of a /64 are given to a loopback interface of the
        // case's own: it runs again, alone, in a network namespace.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto run = testsupport::runInOwnNetwork(std::string(test->test_suite_name()) + "." + test->name());
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("[ total ]", 0) == 0) std::printf("%s\n", line.c_str());
        if (auto skip = testsupport::judgeOwnNetworkRun(run)) GTEST_SKIP() << *skip;
        return;
    }
    if (peers.oneSlash64) {
        ASSERT_TRUE(testsupport::bringLoopbackUp()) << std::strerror(errno);
        for (int i = 0; i < kPeers; ++i)
            if (!testsupport::setLanAddress(peers.peer(i), true))
                GTEST_SKIP() << "no IPv6 on this machine's loopback: " << std::strerror(errno);
        ASSERT_TRUE(testsupport::setLanAddress(peers.otherMachine, true)) << std::strerror(errno);
    }
    const auto root = std::filesystem::temp_directory_path() / ("norvessal-total-" + std::to_string(::getpid()));
    std::vector<int> fds;
    // Whichever way the test ends, its connections and folder go.
    struct Cleanup {
        const std::filesystem::path& root;
        std::vector<int>& fds;
        ~Cleanup() {
            for (int fd : fds) ::close(fd);
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    } cleanup{root, fds};
    std::fflush(stdout);
    ChildHost host(root);
    ASSERT_TRUE(host.waitStarted()) << host.logText();
    std::vector<std::unique_ptr<AuxPacketCutter>> cutters;
    for (int i = 0; i < kPeers; ++i) {
        cutters.push_back(std::make_unique<AuxPacketCutter>(AuxPacketCutter::postLoginPayloadLimit));
        const std::string from = peers.peer(i);
        const int fd = logIn(host, host.audioPort, 0x01, *cutters.back(), from.c_str());
        ASSERT_GE(fd, 0) << from << " logs in";
        makeNonBlocking(fd);
        fds.push_back(fd);
    }
    const double idle = host.anonymousMiB();
    const Bytes packet = aux(T::unused43, Bytes(64 * kMiB - 64, 7));
    const size_t held = packet.size() - kMiB;
    std::vector<size_t> sent(kPeers, 0);
    // Until the Host reads no more for two seconds: the rest waits in the
    // peers' sockets (TCP holds it).
    for (double lastProgress = now(); now() - lastProgress < 2;) {
        bool progress = false;
        for (int i = 0; i < kPeers; ++i) {
            if (sent[i] >= held) continue;
            const ssize_t n = ::send(fds[i], packet.data() + sent[i], std::min(held - sent[i], kMiB),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent[i] += size_t(n), progress = true;
        }
        if (progress) lastProgress = now();
        else platform::sleepFor(0.05);
    }
    const double holding = host.anonymousMiB();
    AuxPacketCutter otherCutter(AuxPacketCutter::postLoginPayloadLimit);
    const double loginStart = now();
    const int other = logIn(host, host.audioPort, 0x01, otherCutter, peers.otherMachine);
    const double loginSeconds = now() - loginStart;
    std::printf("[ total ] %s: anonymous RSS %.1f MiB idle, %.1f MiB with %d packets' places held (%.1f MiB held, "
                "bound %.0f); another machine's login %.3f s\n",
                peers.name, idle, holding, kPeers, holding - idle, bound, loginSeconds);
    EXPECT_GE(other, 0) << "another machine logs in";
    EXPECT_LE(loginSeconds, 1.0) << "another machine's login";
    EXPECT_GE(holding - idle, 256.0) << "the peers' packets filled the Host's total, or their machine's part";
    EXPECT_LE(holding - idle, bound) << "MiB the Host holds for the peers' packets";
    if (other >= 0) fds.push_back(other);
}

INSTANTIATE_TEST_SUITE_P(Peers, HostTotal, ::testing::ValuesIn(kFortyPeers),
                         [](const ::testing::TestParamInfo<FortyPeers>& info) { return std::string(info.param.name); });

// Every peer the logged-in connections admit, each holding its sixteen
// copies at a conflict question, against a Host started with 640
// descriptors, fewer than those copies would hold: what all of them hold
// stays within the Host-wide total, so a login from another machine still
// works within a second, and once they leave nothing of their copies stays
// staged.
// At a small descriptor limit, peers each asking for their bound of copies
// that wait at a question: the Host-wide batch places keep what they hold
// far below the limit, another machine still logs in, and nothing of them
// stays staged once they leave.
TEST(DescriptorTotal, AtASmallLimitALoginWorksWhilePeersAskForSixteenCopiesEach) {
    if (kUnderSanitizer) GTEST_SKIP() << "the login's second is for the Host as built to run";
    // As many peers as leave the login its place among the logged-in
    // connections (each holds two: its control and data connections), each
    // with its bound of batches.
    constexpr int kPeers = int(AuxAdmission::maxLoggedInConnections / 2) - 1;
    constexpr int kCopies = int(platform::WorkLedger::heldBound(platform::WorkLedger::Held::batches));
    constexpr rlim_t kLimit = 640;
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < kLimit) GTEST_SKIP() << "this process may not have 1,024 descriptors";
    const auto root = std::filesystem::temp_directory_path() / ("norvessal-nofile-" + std::to_string(::getpid()));
    // Each copy's one file is named as one already there: its delivery
    // asks, and nobody answers.
    std::filesystem::create_directories(root / "home" / "taken");
    std::ofstream(root / "home" / "taken" / "a.txt") << "taken";
    std::fflush(stdout);
    ChildHost host(root, [] {
        const rlimit files{kLimit, kLimit};
        ::setrlimit(RLIMIT_NOFILE, &files);
    });
    ASSERT_TRUE(host.waitStarted()) << host.logText();

    std::vector<std::unique_ptr<Link>> links;
    auto pump = [&](double seconds) {
        for (const double until = now() + seconds; now() < until;) {
            std::vector<pollfd> fds;
            for (auto& l : links) {
                l->flush();
                fds.push_back({l->fd, short(POLLIN | (l->out.empty() ? 0 : POLLOUT)), 0});
            }
            ::poll(fds.data(), fds.size(), 50);
            for (size_t i = 0; i < links.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) links[i]->read();
        }
    };
    const Bytes names = FileTransferService::encodeItemNames({"a.txt"});
    for (int peer = 0; peer < kPeers; ++peer) {
        const std::string from = "127.0.0." + std::to_string(10 + peer);
        auto audio = std::make_unique<Link>();
        audio->fd = logIn(host, host.audioPort, 0x01, audio->cutter, from.c_str());
        ASSERT_GE(audio->fd, 0) << from << " logs in; the log ends:\n"
                                << host.logText().substr(host.logText().size() -
                                                         std::min<size_t>(host.logText().size(), 2000));
        auto data = std::make_unique<Link>();
        data->fd = openFileChannel(audio->fd, audio->cutter, from.c_str());
        ASSERT_GE(data->fd, 0) << from << "'s data channel";
        data->frames = true;
        makeNonBlocking(audio->fd);
        makeNonBlocking(data->fd);
        for (int copy = 0; copy < kCopies; ++copy) {
            const auto id = idFor(uint64_t(peer), uint64_t(copy));
            const uint64_t asks = FileTransferDeliveryOptions::promptForConflicts.rawValue;
            data->queue(ftrxFrame(fileOp(Op::directSave, id, "~/taken", {}, asks)));
            data->queue(ftrxFrame(FileTransferPacket{Op::batchStart, id, 1,
                                                     packBatchStartValue2(FileTransferIntent::managedCopy, 1), "", names}
                                      .encode()));
            data->queue(ftrxFrame(fileOp(Op::batchIntent, id, {}, {}, uint64_t(FileTransferIntent::managedCopy))));
            data->queue(ftrxFrame(fileOp(Op::fileStart, id, "a.txt", {}, 1)));
            data->queue(ftrxFrame(fileOp(Op::fileChunk, id, "a.txt", Bytes{'x'}, 0)));
            data->queue(ftrxFrame(fileOp(Op::fileEnd, id, "a.txt", {}, 1)));
            data->queue(ftrxFrame(fileOp(Op::batchEnd, id)));
        }
        links.push_back(std::move(audio));
        links.push_back(std::move(data));
        pump(0.05);
    }
    // Until what the Host holds stops growing (a bounded wait).
    size_t held = host.openDescriptors();
    for (const double until = now() + 30; now() < until;) {
        pump(1);
        const size_t next = host.openDescriptors();
        if (next == held) break;
        held = next;
    }
    std::printf("[ nofile ] the Host holds %zu of its %zu descriptors\n", held, size_t(kLimit));
    EXPECT_LT(held, size_t(kLimit) / 2) << "what the peers' copies hold";

    const double start = now();
    AuxPacketCutter cutter(AuxPacketCutter::postLoginPayloadLimit);
    const int login = logIn(host, host.audioPort, 0x01, cutter, "127.0.0.3");
    const double took = now() - start;
    EXPECT_GE(login, 0) << "another machine logs in; the log ends:\n"
                        << host.logText().substr(host.logText().size() - std::min<size_t>(host.logText().size(), 2000));
    EXPECT_LE(took, kThirdLoginSeconds);
    if (login >= 0) ::close(login);

    // They leave: every copy's question ends with its peer, and its
    // staging goes.
    for (auto& l : links) l->close();
    links.clear();
    const auto inbox = host.cachesFolder() / "VelantrixFileInbox";
    auto staged = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(inbox, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            n += it.depth() >= 1;
        return n;
    };
    for (const double until = now() + 30; staged() > 0 && now() < until;) platform::sleepFor(0.1);
    EXPECT_EQ(staged(), 0u) << "batch folders and files left in staging after every peer left";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
