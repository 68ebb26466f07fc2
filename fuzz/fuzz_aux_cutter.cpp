// Feeds arbitrary bytes to the aux packet cutter in arbitrary read sizes and
// checks that cutting is independent of how the stream was split, that no
// packet exceeds the limit in force, that an error is terminal, and that
// packets cut out of turn leave the others as they were.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "HostApp/Protocol/AuxPacket.h"

namespace {

struct Cut {
    std::vector<std::vector<uint8_t>> packets;  // header bytes + payload, as delivered
    AuxPacketCutter::Status end = AuxPacketCutter::Status::needMoreData;
};

void drain(AuxPacketCutter& cutter, Cut& cut) {
    for (;;) {
        auto r = cutter.next();
        if (r.status != AuxPacketCutter::Status::packet) {
            cut.end = r.status;
            if (r.status != AuxPacketCutter::Status::needMoreData && cutter.next().status != r.status) std::abort();
            return;
        }
        if (r.payload.size() != r.header.payloadLength || r.header.payloadLength > cutter.payloadLimit()) std::abort();
        auto header = r.header.encode();
        std::vector<uint8_t> bytes(header.begin(), header.end());
        bytes.insert(bytes.end(), r.payload.begin(), r.payload.end());
        cut.packets.push_back(std::move(bytes));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t limit = (data[0] & 1) ? AuxPacketCutter::postLoginPayloadLimit : 4096;
    const size_t step = 1 + data[1] % 64;
    std::span<const uint8_t> stream(data + 2, size - 2);

    AuxPacketCutter whole(limit);
    Cut a;
    whole.append(stream);
    drain(whole, a);

    AuxPacketCutter pieces(limit);
    Cut b;
    for (size_t offset = 0; offset < stream.size(); offset += step) {
        pieces.append(stream.subspan(offset, std::min(step, stream.size() - offset)));
        drain(pieces, b);
    }

    if (a.packets != b.packets || a.end != b.end) std::abort();
    // Every delivered packet re-reads as the bytes it was cut from.
    size_t offset = 0;
    for (const auto& p : a.packets) {
        if (offset + p.size() > stream.size()) std::abort();
        std::span<const uint8_t> original = stream.subspan(offset, p.size());
        // Header bytes re-encode exactly (reserved and all), payload is the same.
        if (!std::equal(p.begin(), p.end(), original.begin())) std::abort();
        offset += p.size();
    }

    // Packets of some types cut out of turn as the pieces arrive, with or
    // without a packet taken from the front between two cuts (as the
    // server's turns take them), leave the others as they were: the stream
    // is the packets cut, all of the types picked and in their order,
    // interleaved with those next() handed out, in theirs, and the end is
    // the same.
    const uint8_t parity = (data[0] >> 1) & 1;
    const bool takeBetween = (data[0] >> 2) & 1;
    auto wanted = [parity](AuxPacketType type) { return (static_cast<uint8_t>(type) & 1) == parity; };
    auto bytesOf = [](const AuxPacketHeader& header, std::span<const uint8_t> payload) {
        auto bytes = header.encode();
        std::vector<uint8_t> packet(bytes.begin(), bytes.end());
        packet.insert(packet.end(), payload.begin(), payload.end());
        return packet;
    };
    AuxPacketCutter outOfTurn(limit);
    std::vector<std::vector<uint8_t>> early;
    std::vector<std::vector<uint8_t>> pickedInTime;  // of the types picked, cut or taken, as handed out
    Cut rest;  // what next() handed out, between the cuts and after
    for (size_t at = 0; at < stream.size(); at += step) {
        outOfTurn.append(stream.subspan(at, std::min(step, stream.size() - at)));
        outOfTurn.cutOutOfTurn(wanted, 1 + data[1] % 3, [&](const AuxPacketHeader& header, std::span<const uint8_t> payload) {
            if (!wanted(header.type)) std::abort();
            early.push_back(bytesOf(header, payload));
            pickedInTime.push_back(early.back());
        });
        if (takeBetween) {
            auto r = outOfTurn.next();
            if (r.status == AuxPacketCutter::Status::packet) {
                rest.packets.push_back(bytesOf(r.header, r.payload));
                if (wanted(r.header.type)) pickedInTime.push_back(rest.packets.back());
            }
        }
        if (outOfTurn.packetsTaken() > a.packets.size()) std::abort();
    }
    const size_t takenBetween = rest.packets.size();
    drain(outOfTurn, rest);
    for (size_t k = takenBetween; k < rest.packets.size(); ++k)
        if (wanted(static_cast<AuxPacketType>(rest.packets[k][4]))) pickedInTime.push_back(rest.packets[k]);
    // The types picked come in their order whichever way each was handed
    // out: input served out of turn never overtakes older input.
    {
        std::vector<std::vector<uint8_t>> pickedInStream;
        for (const auto& p : a.packets)
            if (wanted(static_cast<AuxPacketType>(p[4]))) pickedInStream.push_back(p);
        if (pickedInTime != pickedInStream) std::abort();
    }
    if (rest.end != a.end) std::abort();
    // Whether the stream's first i + j packets are the first i cut and the
    // first j handed out, each in its order (packets alike may be either).
    const auto& all = a.packets;
    if (early.size() + rest.packets.size() != all.size()) std::abort();
    std::vector<std::vector<char>> splits(early.size() + 1, std::vector<char>(rest.packets.size() + 1, 0));
    splits[0][0] = 1;
    for (size_t i = 0; i <= early.size(); ++i)
        for (size_t j = 0; j <= rest.packets.size(); ++j) {
            if (i > 0 && splits[i - 1][j] && all[i + j - 1] == early[i - 1]) splits[i][j] = 1;
            if (j > 0 && splits[i][j - 1] && all[i + j - 1] == rest.packets[j - 1]) splits[i][j] = 1;
        }
    if (!splits[early.size()][rest.packets.size()]) std::abort();
    return 0;
}
