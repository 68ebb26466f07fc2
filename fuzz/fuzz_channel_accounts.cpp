// Drives the read accounting of the file data channel alone, without the
// server: real loopback sockets, the Host's own FileTransferChannelConnection
// wired to its peer's account as the Host wires a data channel once its
// token matched, and peers' accounts sharing one Host-wide total small
// enough to bind. The input's bytes are the steps (at most kMaxSteps) that
// two or three peers and the Host's side take: frames written whole or cut
// anywhere, a frame larger than the budget trickled in while the clock runs,
// reading paused and resumed, frames served at once or left holding work on
// the peer's account, half-closes, resets, channels the Host ends, time.
//
// After every step, once the socket thread has read what it may, it aborts
// on the first broken invariant: a channel buffering more than its peer's
// account says, an account or the total past its bound, the total holding
// less than the accounts, an account holding a different number of
// descriptors than its peer has channels open; or one that is not live: a
// channel left unread while its peer's account and machine have room for
// it, or a packet holding its peer's place still waiting for the rest of
// it to be set aside once the total has room for that (by its machine's
// room, or as its machine's place). After the last step every
// peer leaves: within the bound on a packet's whole arrival and the room
// after a hangup, every account and the total read zero, and a peer that
// wrote whole frames, half-closed and was not held had every frame served,
// in order and unaltered.
//
// A step costs a few loopback writes and reads and no real time, so an
// input of a few dozen bytes runs in a few milliseconds where the whole
// server takes a second or more.

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PlainSchedule.h"
#include "Platform/Network/Network.h"
#include "Platform/Runtime/Dispatch.h"
#include "Platform/Runtime/HostByteTotal.h"
#include "Platform/Runtime/Log.h"
#include "Platform/Runtime/VirtualRuntime.h"
#include "Platform/Runtime/WorkLedger.h"
#include "VelantrixProfiles/FileTransfer/FileTransferChannelConnection.h"

namespace {

using platform::WorkLedger;
namespace C = FileTransferChannelConstants;

// Enough for a peer to fill its account, hold it and leave, few enough that
// an input stays around a millisecond.
constexpr size_t kMaxSteps = 24;
constexpr size_t kMostChannelsPerPeer = 3;
// A peer's budget, small so that one frame passes it and an input moves
// little (the Host's reading of what it moves is most of an input's time);
// the total a few of them and their packets past the budget fill.
constexpr size_t kBudget = 64 << 10;
constexpr size_t kTotalLimit = size_t{512} << 10;
// The largest payload sent: well past the budget, so that it arrives only
// as the packet holding its peer's place.
constexpr size_t kLargestPayload = 112 << 10;
// What a channel may hold beside what its peer's account says: the bytes
// of the frame being served right now.
constexpr size_t kUnchargedBytes = 16 << 10;
// Real time the socket thread is given to read what a step wrote. A step
// that finds nothing more to read ends sooner; past the bound the checks
// run on what was read (they hold at any moment).
constexpr double kSettleRealSeconds = 0.25;
// Real time a state the socket thread is changing (a close, a charge told
// to the total) is given to become consistent: a failure's bound.
constexpr double kConsistentRealSeconds = 2;
// Where a frame's write may be cut: mostly whole, else within a header, a
// page, or anywhere; past this many parts the rest goes whole.
constexpr size_t kMostSplitParts = 24;

// The input's bytes, read one at a time; past its end every byte reads 0.
class StepBytes {
public:
    StepBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    size_t pick(size_t n) { return n ? next() % n : 0; }
    size_t pick16(size_t n) { return n ? ((size_t{next()} << 8) | next()) % n : 0; }
    bool done() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "channel accounts: %s\n", what.c_str());
    std::abort();
}

// The `index`-th frame a channel sends: its payload's byte at `offset` is
// 7 * (offset + shift(index)) + 1, so frames differ, and one served twice,
// out of order or cut wrong shows; each is a window on one table, made and
// compared with a copy rather than byte by byte.
const std::vector<uint8_t>& patternTable() {
    static const std::vector<uint8_t>* table = [] {
        auto* t = new std::vector<uint8_t>(kLargestPayload + 256);
        for (size_t j = 0; j < t->size(); ++j) (*t)[j] = static_cast<uint8_t>(j * 7 + 1);
        return t;
    }();
    return *table;
}

std::span<const uint8_t> payloadOf(size_t index, size_t payloadBytes) {
    const size_t shift = (index * 131 * 183) & 0xff;  // 183 is 7's inverse modulo 256
    return std::span(patternTable()).subspan(shift, payloadBytes);
}

// The frame around it, in `frame`, whose room is kept from frame to frame:
// a fresh buffer the size of the largest frame for each would cost more
// than the Host's whole reading of it.
void frameInto(std::vector<uint8_t>& frame, size_t index, size_t payloadBytes) {
    const auto payload = payloadOf(index, payloadBytes);
    const auto header = FileTransferChannelConnection::encodeFrame({});
    frame.resize(C::headerSize + payloadBytes);
    std::memcpy(frame.data(), header.data(), C::headerSize);
    for (size_t i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(payloadBytes >> (8 * i));
    if (payloadBytes > 0) std::memcpy(frame.data() + C::headerSize, payload.data(), payloadBytes);
}

struct Harness {
    std::shared_ptr<platform::VirtualRuntime> runtime = platform::VirtualRuntime::install();
    // The Host's queue: the listener hands over and every channel runs here.
    std::optional<platform::DispatchQueue> queue;
    std::shared_ptr<platform::TcpListener> listener;
    // Shared by every input's peers; reads zero between inputs.
    std::shared_ptr<platform::HostByteTotal> total = std::make_shared<platform::HostByteTotal>(kTotalLimit);
    // Accepted and not yet taken by a peer's channel (on the queue's thread,
    // which is this one).
    std::deque<std::shared_ptr<platform::TcpConnection>> accepted;
    // The frame being written, its room kept from input to input.
    std::vector<uint8_t> frame;

    Harness() {
        platform::Log::setSinkForTesting([](const std::string&) {});
        queue.emplace("fuzz.channel-accounts");
        auto listening = platform::TcpListener::listen(0, platform::TcpListenerOptions{false, "127.0.0.1"});
        if (!listening) fail("no listener: " + listening.error());
        listener = *listening;
        listener->newConnectionHandler = [this](std::shared_ptr<platform::TcpConnection> connection) {
            accepted.push_back(std::move(connection));
        };
        listener->start(*queue);
    }
};

Harness& harness() {
    static Harness* h = new Harness;
    return *h;
}

// One data channel: the peer's plain socket and the Host's side of it.
struct Channel {
    std::string name;
    int client = -1;
    // What the peer has written and the kernel has not taken yet: from
    // outgoingAt on.
    std::vector<uint8_t> outgoing;
    size_t outgoingAt = 0;
    // A frame the peer is trickling in, written up to trickleAt.
    std::vector<uint8_t> trickleFrame;
    size_t trickleAt = 0;
    // The Host's side while it lasts: once it ended the Host lets go of it,
    // and with it of everything it still charged.
    std::shared_ptr<FileTransferChannelConnection> host;
    std::weak_ptr<platform::TcpConnection> connection;
    // Payload sizes of the frames begun, in order; how many were served.
    std::vector<size_t> frames;
    size_t served = 0;
    bool ended = false;
    bool paused = false;
    bool halfClosed = false;
    // Some of what it meant to write was never written (dropped by the peer
    // or refused by a socket the Host closed), so its last frame is not whole.
    bool cut = false;
    // It half-closed having written whole frames, all read by the Host, its
    // peer holding no work and its reading not paused; and since then nothing
    // held it. Every frame it wrote must be served.
    bool owesEveryFrame = false;

    bool allHandedOver() const { return outgoingAt == outgoing.size(); }
    bool trickling() const { return trickleAt < trickleFrame.size(); }
    // What the peer meant to write and never will.
    void drop() {
        if (!allHandedOver() || trickling()) cut = true;
        outgoing.clear();
        outgoingAt = 0;
        trickleFrame.clear();
        trickleAt = 0;
    }

    int hostDescriptor() const {
        const auto c = connection.lock();
        return c ? c->fileDescriptorForTesting() : -1;
    }
};

struct Peer {
    std::string address;
    std::string machine;
    std::shared_ptr<WorkLedger> ledger;
    std::shared_ptr<platform::ReceiveTurnBudget> turns = std::make_shared<platform::ReceiveTurnBudget>();
    std::vector<std::shared_ptr<Channel>> channels;
    // While set, each frame served leaves work holding its bytes on the
    // account, as a batch the Host cannot move on yet does.
    bool holding = false;
    std::list<std::unique_ptr<WorkLedger::Charge>> work;

    // A peer that starts holding work can no longer be owed its frames.
    void startsHolding() {
        holding = true;
        for (auto& c : channels) c->owesEveryFrame = false;
    }
};

std::string describe(const Peer& p) {
    const auto& a = *p.ledger;
    std::string text = p.address + " holds " + std::to_string(a.bytesInUse()) + " bytes (" +
                       std::to_string(a.arrivingBytes()) + " arriving), " + std::to_string(a.jobsInUse()) + " jobs, " +
                       std::to_string(a.sendingBytes()) + " to send";
    for (size_t kind = 0; kind < WorkLedger::kHeldKinds; ++kind)
        text += ", " + std::to_string(a.held(static_cast<WorkLedger::Held>(kind))) + " " +
                WorkLedger::heldName(static_cast<WorkLedger::Held>(kind));
    return text;
}

bool drained(const WorkLedger& a) {
    if (a.bytesInUse() != 0 || a.arrivingBytes() != 0 || a.jobsInUse() != 0 || a.sendingBytes() != 0) return false;
    for (size_t kind = 0; kind < WorkLedger::kHeldKinds; ++kind)
        if (a.held(static_cast<WorkLedger::Held>(kind)) != 0) return false;
    return true;
}

class ChannelAccounts {
public:
    explicit ChannelAccounts(StepBytes& in) : in_(in), h_(harness()) {
        // Two peers of one IPv6 /64 share their machine's part of the total;
        // the others, when there are, are machines of their own: enough of
        // them fill the total until a packet's rest no longer fits its
        // machine's room, and is set aside as its machine's place.
        const char* addresses[] = {"2001:db8:1:2::1", "2001:db8:1:2::2", "192.0.2.7", "198.51.100.9", "203.0.113.5"};
        const char* machines[] = {"2001:db8:1:2::/64", "2001:db8:1:2::/64", "192.0.2.7", "198.51.100.9",
                                  "203.0.113.5"};
        const size_t count = 2 + in_.pick(4);
        for (size_t i = 0; i < count; ++i) {
            auto p = std::make_shared<Peer>();
            p->address = addresses[i];
            p->machine = machines[i];
            p->ledger = std::make_shared<WorkLedger>(p->address, kBudget);
            p->ledger->shareTotal(h_.total, p->machine);
            peers_.push_back(std::move(p));
        }
    }

    ~ChannelAccounts() {
        // Nothing of this input runs once it is over: the Host's sides end,
        // the peers' sockets close.
        for (auto& p : peers_) {
            for (auto& c : p->channels) {
                if (c->host) c->host->cancel();
                if (c->client >= 0) ::close(c->client);
            }
            p->work.clear();
            p->ledger->cancel();
        }
        h_.runtime->runUntilIdle();
    }

    void run() {
        for (size_t n = 0; n < kMaxSteps && !in_.done(); ++n) {
            step_ = "step " + std::to_string(n);
            step();
            settle();
            check();
        }
        step_ = "the end";
        leave();
    }

private:
    void step() {
        Peer& p = *peers_[in_.pick(peers_.size())];
        switch (in_.pick(16)) {
            case 0:
            case 1:
            case 2:
            case 3: return writeFrame(p);
            case 4: return trickle(p);
            case 5: return (void)open(p);
            case 6:
            case 7: return pauseOrResume(p);
            case 8:
                if (p.holding) {
                    p.holding = false;
                } else {
                    p.startsHolding();
                }
                return;
            case 9: return releaseWork(p);
            case 10: return halfClose(p);
            case 11: return reset(p);
            case 12: return hostEnds(p);
            default: return h_.runtime->advance(0.05 * static_cast<double>(1 + in_.pick(60)));
        }
    }

    // A new data channel of `p`, wired as the Host wires one: its turns paced
    // with the peer's other connections, its read-ahead and socket on the
    // peer's account, its frames' work held back while that is over budget.
    Channel* open(Peer& p) {
        if (p.channels.size() >= kMostChannelsPerPeer * 2) return nullptr;
        size_t live = 0;
        for (auto& c : p.channels) live += !c->ended;
        if (live >= kMostChannelsPerPeer) return nullptr;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("no socket for a peer: errno " + std::to_string(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(h_.listener->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("a peer could not connect: errno " + std::to_string(errno));
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_in own{};
        socklen_t ownLength = sizeof own;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
        if (!h_.runtime->runUntil([&] { return !h_.accepted.empty(); }, 5))
            fail("the Host accepted no connection within 5 s");
        auto connection = h_.accepted.front();
        h_.accepted.pop_front();
        if (connection->remotePort() != ntohs(own.sin_port)) fail("the Host accepted a connection nobody opened");

        auto c = std::make_shared<Channel>();
        c->name = p.address + "#" + std::to_string(p.channels.size());
        c->client = fd;
        c->connection = connection;
        c->host = std::make_shared<FileTransferChannelConnection>(connection, *h_.queue, "file aux",
                                                                   [](const std::string&) {});
        c->host->setReceiveTurnBudget(p.turns);
        if (!connection->setReadAheadBudget(p.ledger)) fail(c->name + " was refused a descriptor, " + describe(p));
        connection->setMaxUndeliveredBytes(platform::TcpConnection::kMaxUndeliveredBytes);
        connection->setSendBudget(p.ledger);
        c->host->setLedger(p.ledger);
        std::weak_ptr<Channel> weak = c;
        Peer* peer = &p;
        c->host->onFrame = [weak, peer](std::span<const uint8_t> payload) {
            auto ch = weak.lock();
            if (!ch) return;
            const size_t index = ch->served++;
            if (index >= ch->frames.size())
                fail(ch->name + " served frame " + std::to_string(index) + " of " + std::to_string(ch->frames.size()) +
                     " written");
            if (payload.size() != ch->frames[index])
                fail(ch->name + " served frame " + std::to_string(index) + " with " + std::to_string(payload.size()) +
                     " bytes, " + std::to_string(ch->frames[index]) + " written");
            if (!payload.empty() && std::memcmp(payload.data(), payloadOf(index, payload.size()).data(), payload.size()) != 0)
                fail(ch->name + " served frame " + std::to_string(index) + " altered");
            if (peer->holding)
                peer->work.push_back(std::make_unique<WorkLedger::Charge>(peer->ledger, payload.size() + C::headerSize));
        };
        // As the Host's table of channels does, once the channel's end was
        // told: after the handler returned, as the channel is still in it.
        c->host->onEnded = [weak, queue = *h_.queue](const std::optional<std::string>&) {
            auto ch = weak.lock();
            if (!ch) return;
            ch->ended = true;
            queue.async([gone = std::move(ch->host)] {});
        };
        c->host->start();
        p.channels.push_back(c);
        return c.get();
    }

    // A channel of `p` still open at both ends, or a new one.
    Channel* channelOf(Peer& p) {
        std::vector<Channel*> open;
        for (auto& c : p.channels)
            if (!c->ended && c->client >= 0 && !c->halfClosed) open.push_back(c.get());
        if (open.empty() || in_.pick(8) == 0) {
            if (auto* fresh = this->open(p)) return fresh;
        }
        return open.empty() ? nullptr : open[in_.pick(open.size())];
    }

    // From nothing to well past the budget.
    size_t payloadSize() {
        static constexpr size_t kSizes[] = {0,           1,           7,           64,
                                            1000,        4096,        kBudget / 16, kBudget / 4,
                                            kBudget * 3 / 4, kBudget - C::headerSize, kBudget, kBudget + kBudget / 4,
                                            kLargestPayload};
        const size_t base = kSizes[in_.pick(std::size(kSizes))];
        return std::min(kLargestPayload, base + (in_.pick(4) == 0 ? in_.pick16(4096) : 0));
    }

    // What the kernel takes now of `bytes`: all of them when the Host
    // ended the connection, as they will never be written.
    size_t sendNow(Channel& c, std::span<const uint8_t> bytes) {
        size_t taken = 0;
        while (c.client >= 0 && taken < bytes.size()) {
            const ssize_t n = ::send(c.client, bytes.data() + taken, bytes.size() - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                taken += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return taken;
            c.cut = true;
            return bytes.size();
        }
        return bytes.size();
    }

    // Hands the kernel what it takes now of what the peer wrote.
    void flush(Channel& c) {
        if (c.allHandedOver()) return;
        c.outgoingAt += sendNow(c, std::span(c.outgoing).subspan(c.outgoingAt));
        if (c.allHandedOver()) {
            c.outgoing.clear();
            c.outgoingAt = 0;
        }
    }

    void write(Channel& c, std::span<const uint8_t> bytes) {
        if (c.allHandedOver()) bytes = bytes.subspan(sendNow(c, bytes));
        if (bytes.empty()) return;
        c.outgoing.insert(c.outgoing.end(), bytes.begin(), bytes.end());
        flush(c);
    }

    // One frame, cut at points the input chooses: a header in two writes, a
    // byte at a time, anywhere; the Host reads each part or the next comes
    // at once, and the clock may run between them.
    void writeFrame(Peer& p) {
        Channel* c = channelOf(p);
        if (!c) return;
        // A frame trickling in is finished first, as its peer would.
        if (c->trickling()) {
            write(*c, std::span(c->trickleFrame).subspan(c->trickleAt));
            c->trickleFrame.clear();
            c->trickleAt = 0;
        }
        const size_t size = payloadSize();
        auto& frame = h_.frame;
        frameInto(frame, c->frames.size(), size);
        c->frames.push_back(size);
        size_t at = 0;
        for (size_t parts = 0; at < frame.size(); ++parts) {
            size_t part = frame.size() - at;
            switch (parts < kMostSplitParts && !in_.done() ? in_.pick(6) : 5) {
                case 0: part = 1 + in_.pick(std::min<size_t>(part, C::headerSize)); break;
                case 1: part = 1 + in_.pick16(std::min<size_t>(part, 4096)); break;
                case 2: part = 1 + in_.pick16(part); break;
                default: break;
            }
            write(*c, std::span(frame).subspan(at, part));
            at += part;
            if (at == frame.size()) break;
            switch (in_.pick(4)) {
                case 0: settle(); break;
                case 1:
                    settle();
                    h_.runtime->advance(0.05 * static_cast<double>(1 + in_.pick(40)));
                    break;
                default: break;
            }
        }
    }

    // A frame past the budget whose header and some bytes come at once and
    // the rest a little at a time while the clock runs; what is left of it
    // waits for a later write on its channel, or never comes.
    void trickle(Peer& p) {
        Channel* c = channelOf(p);
        if (!c || c->trickling()) return;
        const size_t size = in_.pick(2) ? kLargestPayload : kBudget + kBudget / 4;
        frameInto(c->trickleFrame, c->frames.size(), size);
        c->frames.push_back(size);
        c->trickleAt = C::headerSize + in_.pick16(kBudget / 4);
        write(*c, std::span(c->trickleFrame).first(c->trickleAt));
        settle();
        for (size_t round = 0, rounds = 1 + in_.pick(4); round < rounds && c->trickling(); ++round) {
            // In clock steps, so that the check of its arrival runs between.
            const size_t seconds = 1 + in_.pick(20);
            for (size_t s = 0; s < seconds && !c->ended; ++s) h_.runtime->advance(1);
            if (c->ended || c->client < 0) return;
            const size_t part = std::min(c->trickleFrame.size() - c->trickleAt, 1 + in_.pick16(kBudget / 8));
            write(*c, std::span(c->trickleFrame).subspan(c->trickleAt, part));
            c->trickleAt += part;
            settle();
            check();
        }
    }

    Channel* anyLive(Peer& p) {
        std::vector<Channel*> live;
        for (auto& c : p.channels)
            if (!c->ended) live.push_back(c.get());
        return live.empty() ? nullptr : live[in_.pick(live.size())];
    }

    // The Host's owner stops reading a channel whose work waits, and reads
    // on once it has caught up.
    void pauseOrResume(Peer& p) {
        Channel* c = anyLive(p);
        if (!c) return;
        if (c->paused) {
            c->host->resumeReading();
            c->paused = false;
        } else {
            c->host->pauseReading();
            c->paused = true;
            c->owesEveryFrame = false;
        }
    }

    // Work the peer's frames left finishes: the oldest, or all of it.
    void releaseWork(Peer& p) {
        if (p.work.empty()) return;
        if (in_.pick(2)) {
            p.work.clear();
        } else {
            p.work.pop_front();
        }
    }

    // The peer is done with a channel. Owed its frames if it wrote them
    // whole, the Host has read all of them, and nothing holds its reading.
    void halfClose(Peer& p) {
        std::vector<Channel*> open;
        for (auto& c : p.channels)
            if (c->client >= 0 && !c->halfClosed) open.push_back(c.get());
        if (open.empty()) return;
        Channel& c = *open[in_.pick(open.size())];
        settle();
        c.drop();
        const bool allRead = c.client >= 0 && !c.ended && unsentByThePeer(c) == 0 && unreadByTheHost(c) == 0;
        c.owesEveryFrame = allRead && !c.cut && !c.paused && !p.holding && p.work.empty();
        ::shutdown(c.client, SHUT_WR);
        c.halfClosed = true;
    }

    // The peer vanishes: its connection is reset, what it wrote is dropped.
    void reset(Peer& p) {
        std::vector<Channel*> open;
        for (auto& c : p.channels)
            if (c->client >= 0) open.push_back(c.get());
        if (open.empty()) return;
        Channel& c = *open[in_.pick(open.size())];
        const linger abortive{1, 0};
        ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(c.client);
        c.client = -1;
        c.drop();
        c.owesEveryFrame = false;
    }

    void hostEnds(Peer& p) {
        if (Channel* c = anyLive(p)) {
            c->owesEveryFrame = false;
            c->host->cancel();
        }
    }

    size_t unsentByThePeer(const Channel& c) const {
        int bytes = 0;
        return c.client >= 0 && ::ioctl(c.client, SIOCOUTQNSD, &bytes) == 0 ? static_cast<size_t>(bytes) : 0;
    }

    size_t unreadByTheHost(const Channel& c) const {
        const int fd = c.hostDescriptor();
        int bytes = 0;
        return fd >= 0 && ::ioctl(fd, FIONREAD, &bytes) == 0 ? static_cast<size_t>(bytes) : 0;
    }

    // Whether the Host may not read `c` now, whatever the peer wrote: it
    // ended, is paused, or its peer's account or machine has no room, or
    // the frame it has begun waits for the place another of the peer's
    // frames holds.
    bool cannotRead(const Peer& p, const Channel& c) const {
        if (c.ended || c.hostDescriptor() < 0 || c.paused) return true;
        const auto& a = *p.ledger;
        const size_t begun = c.host->bufferedBytesForTesting();
        return a.overBudget() || a.bytesInUse() >= a.limit() || placeWaitsForRoom(p) ||
               h_.total->roomFor(p.machine, platform::HostByteTotal::Use::read) == 0 ||
               (begun > 0 && a.arrivingBytes() > begun);
    }

    // The packet holding the peer's place waits for the rest of it to be
    // set aside on the total, which has no room for that now.
    bool placeWaitsForRoom(const Peer& p) const {
        const size_t rest = p.ledger->ungrantedPlaceRestForTesting();
        if (rest == 0) return false;
        const auto& total = *h_.total;
        const void* holder = total.placeHolderForTesting(p.machine);
        return total.roomFor(p.machine, platform::HostByteTotal::Use::read) < rest &&
               (total.placeRoom() < rest || (holder && holder != p.ledger.get()));
    }

    // Until the Host has read everything the peers wrote, or may not read
    // what is left for now. The real time is a bound only: every check
    // below holds at any moment.
    void settle() {
        h_.runtime->runUntil(
            [&] {
                for (auto& p : peers_)
                    for (auto& c : p->channels) {
                        flush(*c);
                        if (c->client < 0) continue;
                        const bool read = c->allHandedOver() && unsentByThePeer(*c) == 0 && unreadByTheHost(*c) == 0;
                        if (!read && !cannotRead(*p, *c)) return false;
                    }
                return true;
            },
            kSettleRealSeconds);
    }

    // A check that may meet the socket thread half way through a change
    // (a close, a charge the total has not been told yet) is given a moment
    // to see it through; one still broken then is broken.
    void require(const std::function<std::optional<std::string>()>& broken) {
        if (!broken()) return;
        std::optional<std::string> last;
        if (!h_.runtime->runUntil([&] { return !(last = broken()); }, kConsistentRealSeconds)) fail(*last + ", " + step_);
    }

    void check() {
        h_.runtime->runUntilIdle();
        for (auto& peer : peers_) {
            const Peer& p = *peer;
            const auto& a = *p.ledger;
            // Whatever may read now has read, within the bound: room given
            // back woke every reader that fits.
            require([&]() -> std::optional<std::string> {
                for (auto& c : p.channels) {
                    flush(*c);
                    if (c->client < 0 || cannotRead(p, *c)) continue;
                    if (const size_t unread = unsentByThePeer(*c) + unreadByTheHost(*c); unread > 0)
                        return c->name + " has " + std::to_string(unread) + " bytes unread while its peer's account "
                               "and machine have room for them, " + describe(p);
                }
                return std::nullopt;
            });
            // Its packet holding the place is set aside its rest once the
            // total has room for it, whatever else of the peer waits behind
            // that packet (unless the Host's owner paused its reading).
            require([&]() -> std::optional<std::string> {
                const size_t rest = a.ungrantedPlaceRestForTesting();
                const bool paused = std::any_of(p.channels.begin(), p.channels.end(),
                                                [](const auto& c) { return c->paused && !c->ended; });
                if (rest == 0 || paused || a.overBudget() || placeWaitsForRoom(p)) return std::nullopt;
                return p.address + "'s packet holding its place waits for the " + std::to_string(rest) +
                       " bytes of its rest, which the total has room for (" + std::to_string(h_.total->placeRoom()) +
                       " below the replies' line), " + describe(p);
            });
            // What the Host buffers for the peer is on its account.
            require([&]() -> std::optional<std::string> {
                size_t held = 0, waiting = 0;
                for (auto& c : p.channels) {
                    if (!c->host) continue;
                    held += c->host->heldBytesForTesting();
                    waiting += c->host->bufferedBytesForTesting();
                }
                if (held <= a.bytesInUse() + kUnchargedBytes) return std::nullopt;
                return p.address + "'s channels hold " + std::to_string(held) + " bytes (" + std::to_string(waiting) +
                       " of them not yet served), its account says " + describe(p);
            });
            // The budget, one packet larger than it arriving, the work the
            // packet before it may have started past the budget (what comes
            // behind the next one on its stream must not wait for that
            // work), and the packet being served as its work is charged.
            require([&]() -> std::optional<std::string> {
                const size_t packet = C::headerSize + kLargestPayload;
                const size_t bound = a.limit() + 2 * packet + kUnchargedBytes;
                const size_t arrivingBound = a.limit() + packet + kUnchargedBytes;
                if (a.bytesInUse() > bound) return describe(p) + ", past its bound " + std::to_string(bound);
                if (a.arrivingBytes() > arrivingBound)
                    return describe(p) + ", arriving past its bound " + std::to_string(arrivingBound);
                if (a.jobsInUse() > a.maxJobs()) return describe(p) + ", past its jobs bound";
                return std::nullopt;
            });
            // Each socket the Host keeps open for the peer, and no other, is
            // one of its descriptors.
            require([&]() -> std::optional<std::string> {
                size_t open = 0;
                for (auto& c : p.channels) open += c->hostDescriptor() >= 0;
                const size_t held = a.held(WorkLedger::Held::descriptors);
                if (held == open) return std::nullopt;
                return p.address + " has " + std::to_string(open) + " channels open on the Host, its account holds " +
                       std::to_string(held) + " descriptors";
            });
        }
        // The total holds what the accounts do, under each machine, and no
        // more than its limit.
        require([&]() -> std::optional<std::string> {
            size_t all = 0;
            std::vector<std::pair<std::string, size_t>> byMachine;
            for (auto& p : peers_) {
                const size_t holds = p->ledger->bytesInUse() + p->ledger->sendingBytes();
                all += holds;
                auto it = std::find_if(byMachine.begin(), byMachine.end(), [&](auto& m) { return m.first == p->machine; });
                if (it == byMachine.end()) byMachine.emplace_back(p->machine, holds);
                else it->second += holds;
            }
            const auto& total = *h_.total;
            if (total.bytesInUse() > total.limit())
                return "the total holds " + std::to_string(total.bytesInUse()) + " bytes, past its limit " +
                       std::to_string(total.limit());
            if (total.bytesInUse() < all)
                return "the total holds " + std::to_string(total.bytesInUse()) + " bytes, the accounts " +
                       std::to_string(all);
            for (const auto& [machine, holds] : byMachine)
                if (total.bytesOf(machine) < holds)
                    return "the total holds " + std::to_string(total.bytesOf(machine)) + " bytes of " + machine +
                           ", its accounts " + std::to_string(holds);
            return std::nullopt;
        });
    }

    // Every peer leaves and the Host's side lets go of what it held; within
    // the bound on the largest packet's arrival and the room after a hangup,
    // every account and the total read zero.
    void leave() {
        for (auto& p : peers_) {
            p->holding = false;
            p->work.clear();
            for (auto& c : p->channels) {
                if (c->paused && c->host) {
                    c->host->resumeReading();
                    c->paused = false;
                }
                if (c->client >= 0) {
                    ::close(c->client);
                    c->client = -1;
                }
            }
        }
        auto allDrained = [&] {
            if (h_.total->bytesInUse() != 0) return false;
            return std::all_of(peers_.begin(), peers_.end(), [](const auto& p) { return drained(*p->ledger); });
        };
        const double bound = platform::ReceiveTurns::arrivalBoundSeconds(C::headerSize + kLargestPayload) +
                             platform::TcpConnection::kRoomAfterHangupSeconds;
        // The socket thread hears the peers leave in real time; the clock
        // then runs in steps, each giving it a moment to tell what it saw.
        bool done = h_.runtime->runUntil(allDrained, 0.5);
        for (double passed = 0; !done && passed < bound; passed += 0.25) {
            h_.runtime->advance(0.25);
            done = h_.runtime->runUntil(allDrained, 0.01);
        }
        if (!done) done = h_.runtime->runUntil(allDrained, kConsistentRealSeconds);
        if (!done) {
            std::string accounts;
            for (auto& p : peers_) accounts += "; " + describe(*p);
            fail("the accounts did not read zero " + std::to_string(static_cast<int>(bound)) +
                 " s after every peer left: the total holds " + std::to_string(h_.total->bytesInUse()) + accounts);
        }
        for (auto& p : peers_)
            for (auto& c : p->channels)
                if (c->owesEveryFrame && c->served != c->frames.size())
                    fail(c->name + " wrote " + std::to_string(c->frames.size()) + " whole frames, half-closed and was not "
                         "held, and the Host served " + std::to_string(c->served));
    }

    StepBytes& in_;
    Harness& h_;
    std::vector<std::shared_ptr<Peer>> peers_;
    std::string step_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    usePlainScheduleUnlessNamed(argc, argv);
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    StepBytes in(data, size);
    {
        ChannelAccounts accounts(in);
        accounts.run();
    }
    auto& h = harness();
    // Between inputs the total holds nothing and no connection waits.
    h.runtime->runUntilIdle();
    // The checks this input's connections left on the clock (a packet's
    // arrival, a hangup's grace) run out now, as no-ops: what they hold
    // would otherwise outlive the input, and every input would pay for a
    // leak search.
    for (int i = 0; i < 10 && h.runtime->pendingCount() > 0; ++i) h.runtime->advance(30);
    if (h.total->bytesInUse() != 0)
        fail("the total holds " + std::to_string(h.total->bytesInUse()) + " bytes once every peer's account went");
    return 0;
}
