#include "VelantrixProfiles/FileTransfer/RemoteDirectoryEntry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "Platform/Foundation/Json.h"

namespace {

// Whether a name is valid UTF-8, as nearly every name is: it is then
// written here, escaped as the JSON library escapes it. The others go
// through the library, which puts U+FFFD in place of the bytes that are
// not UTF-8.
bool isUtf8(std::string_view name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The lead byte's sequence length and the range of its second byte
        // (which rules out overlong forms, surrogates and past U+10FFFF).
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c == 0xE0) length = 3, low = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) length = 3;
        else if (c == 0xED) length = 3, high = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) length = 3;
        else if (c == 0xF0) length = 4, low = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) length = 4;
        else if (c == 0xF4) length = 4, high = 0x8F;
        else return false;
        if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
        for (size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += length;
    }
    return true;
}

void put(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Each byte of a UTF-8 name as the JSON library writes it in a string (no
// ASCII escaping): a quote, a backslash and the control characters
// escaped, the short forms where JSON has them and \u00xx in lower case for
// the rest; every other byte as it is.
struct NameEscapes {
    std::array<std::array<char, 6>, 256> text{};
    std::array<uint8_t, 256> length{};
};
constexpr NameEscapes makeNameEscapes() {
    constexpr char hex[] = "0123456789abcdef";
    NameEscapes escapes;
    for (int c = 0; c < 256; ++c) {
        auto& text = escapes.text[c];
        char brief = 0;
        switch (c) {
            case '"': brief = '"'; break;
            case '\\': brief = '\\'; break;
            case '\b': brief = 'b'; break;
            case '\t': brief = 't'; break;
            case '\n': brief = 'n'; break;
            case '\f': brief = 'f'; break;
            case '\r': brief = 'r'; break;
            default: break;
        }
        if (brief) {
            text = {'\\', brief};
            escapes.length[c] = 2;
        } else if (c < 0x20) {
            text = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            escapes.length[c] = 6;
        } else {
            text = {static_cast<char>(c)};
            escapes.length[c] = 1;
        }
    }
    return escapes;
}
constexpr NameEscapes kNameEscapes = makeNameEscapes();

size_t escapedLength(std::string_view name) {
    size_t length = 0;
    for (const char c : name) length += kNameEscapes.length[static_cast<unsigned char>(c)];
    return length;
}

// A name of control characters (a Viewer may list a folder of them) is a
// pass over its bytes: its length first, then each byte's text written in
// place, as long as the longest and moved on by its own length.
void putEscaped(std::vector<uint8_t>& out, std::string_view name) {
    const size_t length = 2 + escapedLength(name);
    const size_t at = out.size();
    if (length == name.size() + 2) {
        // Nothing to escape, as in most names: one copy.
        out.resize(at + length);
        out[at] = '"';
        std::memcpy(out.data() + at + 1, name.data(), name.size());
        out[at + length - 1] = '"';
        return;
    }
    // Room past the end for the last byte's whole text.
    out.resize(at + length + 5);
    uint8_t* to = out.data() + at;
    *to++ = '"';
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        std::memcpy(to, kNameEscapes.text[byte].data(), 6);
        to += kNameEscapes.length[byte];
    }
    *to = '"';
    out.resize(at + length);
}

// One entry as the JSON library writes the object {"n", "d", "s", "t"}:
// its keys in their sorted order, no spaces. Written here rather than built
// as a document and dumped, which cost several allocations and a map an
// entry: a listing of a crowded folder is made on every request for it.
void appendEntry(std::vector<uint8_t>& out, const RemoteDirectoryEntry& e) {
    put(out, e.isDirectory ? "{\"d\":true,\"n\":" : "{\"d\":false,\"n\":");
    if (isUtf8(e.name)) {
        putEscaped(out, e.name);
    } else {
        put(out, platform::Json(e.name).dump(-1, ' ', false, platform::Json::error_handler_t::replace));
    }
    put(out, ",\"s\":");
    char digits[24];
    put(out, {digits, std::to_chars(digits, digits + sizeof digits, e.size).ptr});
    if (e.modificationDate) {
        put(out, ",\"t\":");
        // The library's own number writer, the one its dump uses.
        const double t = e.modificationDate->secondsSince1970;
        char number[64];
        if (std::isfinite(t)) put(out, {number, nlohmann::detail::to_chars(number, number + sizeof number, t)});
        else put(out, "null");
    }
    out.push_back('}');
}

}  // namespace

RemoteDirectoryEntry::ListingWriter::ListingWriter(size_t maxBytes, std::function<bool(size_t)> mayHold)
    : maxBytes_(std::max<size_t>(maxBytes, 2)), mayHold_(std::move(mayHold)) {
    text_.push_back('[');
}

bool RemoteDirectoryEntry::ListingWriter::reserve(size_t bytes) {
    bytes = std::min(bytes, maxBytes_);
    if (bytes <= text_.capacity()) return true;
    if (mayHold_ && !mayHold_(bytes)) return false;
    text_.reserve(bytes);
    return true;
}

RemoteDirectoryEntry::ListingWriter::Appended RemoteDirectoryEntry::ListingWriter::append(
    const RemoteDirectoryEntry& entry) {
    one_.clear();
    appendEntry(one_, entry);
    // With its comma and the closing bracket.
    const size_t needed = text_.size() + (count_ ? 1 : 0) + one_.size() + 1;
    if (needed > maxBytes_) return Appended::full;
    // Grown as the vector would, but never past the bound.
    if (needed > text_.capacity() && !reserve(std::max(needed, 2 * text_.capacity()))) return Appended::refused;
    if (count_) text_.push_back(',');
    text_.insert(text_.end(), one_.begin(), one_.end());
    ++count_;
    return Appended::yes;
}

std::vector<uint8_t> RemoteDirectoryEntry::ListingWriter::finish() && {
    text_.push_back(']');
    return std::move(text_);
}

std::vector<uint8_t> RemoteDirectoryEntry::encodeListing(const std::vector<RemoteDirectoryEntry>& entries,
                                                         size_t maxBytes, size_t* kept) {
    // Room for what a name takes escaped, and the rest of its entry, up to
    // what the reply may hold: one allocation in most cases. A folder of
    // names that escape long would otherwise grow the reply several times,
    // each time copying it and touching fresh pages.
    size_t expected = 2;
    for (const auto& e : entries) {
        expected += escapedLength(e.name) + 64;
        if (expected >= maxBytes) break;
    }
    ListingWriter writer(maxBytes);
    writer.reserve(expected);
    for (const auto& e : entries)
        if (writer.append(e) != ListingWriter::Appended::yes) break;
    if (kept) *kept = writer.count();
    return std::move(writer).finish();
}

std::vector<RemoteDirectoryEntry> RemoteDirectoryEntry::decodeListing(std::span<const uint8_t> data) {
    auto parsed = platform::parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!parsed || !parsed->is_array()) return {};
    std::vector<RemoteDirectoryEntry> entries;
    entries.reserve(parsed->size());
    for (const auto& item : *parsed) {
        if (!item.is_object()) return {};
        auto n = item.find("n");
        auto d = item.find("d");
        if (n == item.end() || !n->is_string() || d == item.end() || !d->is_boolean()) return {};
        RemoteDirectoryEntry entry;
        entry.name = n->get<std::string>();
        entry.isDirectory = d->get<bool>();
        if (auto s = item.find("s"); s != item.end()) {
            if (!s->is_number_unsigned()) return {};
            entry.size = s->get<uint64_t>();
        }
        if (auto t = item.find("t"); t != item.end()) {
            if (!t->is_number()) return {};
            entry.modificationDate = platform::Date{t->get<double>()};
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

size_t std::hash<RemoteDirectoryEntry>::operator()(const RemoteDirectoryEntry& e) const noexcept {
    size_t h = std::hash<std::string>{}(e.name);
    h = h * 31 + (e.isDirectory ? 1 : 0);
    h = h * 31 + std::hash<uint64_t>{}(e.size);
    if (e.modificationDate) h = h * 31 + std::hash<double>{}(e.modificationDate->secondsSince1970);
    return h;
}

bool RemoteDirectoryEntry::hasUnsafeName() const {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos;
}

std::string RemoteDirectoryEntry::childPath(const std::string& folder, const std::string& name) {
    if (folder == "/") return "/" + name;
    if (folder == "~") return "~/" + name;
    return folder + "/" + name;
}
