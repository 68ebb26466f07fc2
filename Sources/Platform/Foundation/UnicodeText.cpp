/*
 * UTF-8 text helpers built on ICU. Case mapping converts the text to an ICU UnicodeString and
 * back. Trimming, validation and escaping step through code points with ICU's U8_NEXT/U8_PREV
 * macros, and an ill-formed sequence shows up as a negative code point. The tail check looks only
 * at raw lead bytes. The functions share no state and can be called in any order.
 */
#include "Platform/Foundation/UnicodeText.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace platform {

namespace {

// Case mapping by the root locale's rules.
std::string caseMapped(std::string_view text, bool upper) {
    // ICU's fromUTF8 turns ill-formed bytes into U+FFFD, so the output can differ from the input
    // even where no case changes.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (upper)
        s.toUpper(icu::Locale::getRoot());
    else
        s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string UnicodeText::lowercased(std::string_view text) { return caseMapped(text, false); }

std::string UnicodeText::uppercased(std::string_view text) { return caseMapped(text, true); }

std::string_view UnicodeText::trimmingWhitespace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        // U8_NEXT moves `next` past one sequence. A negative code point means ill-formed bytes,
        // and these stop the trim, so they are kept rather than stripped.
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV never steps back before `start`, so the back scan cannot reach the part already
        // trimmed. For all-space text, `start` reaches `length`, this loop never runs, and the
        // result is empty.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool UnicodeText::isValidUTF8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    // Text whose size does not fit in int32_t is reported as invalid rather than checked in part.
    if (static_cast<size_t>(length) != bytes.size()) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

namespace {

// Characters that act on a terminal or on the text around them rather
// than show.
bool actsOnATerminal(UChar32 c) {
    // ZWNJ and ZWJ are format characters, yet they stay as they are.
    if (c == 0x200C || c == 0x200D) return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

void appendEscapeHex(std::string& out, uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Hex digits go most significant first: the value 0x1B with 2 digits gives shifts 4 and 0, so
    // "1B".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

}  // namespace

std::string UnicodeText::escapingControls(std::string_view text, bool keepNewlines) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    // Most lines are plain printable ASCII: they go as they are.
    size_t plain = 0;
    while (plain < text.size() && data[plain] >= 0x20 && data[plain] < 0x7F) ++plain;
    if (plain == text.size()) return std::string(text);
    std::string out(text.substr(0, plain));
    out.reserve(text.size() + 16);
    for (size_t i = plain; i < text.size();) {
        const uint8_t byte = data[i];
        if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        if (byte == '\n' && keepNewlines) {
            out.push_back('\n');
            ++i;
            continue;
        }
        // What is left below 0x80 is C0 controls, DEL, and "\n" when newlines are not kept, which
        // becomes "\x0A".
        if (byte < 0x80) {
            out += "\\x";
            appendEscapeHex(out, byte, 2);
            ++i;
            continue;
        }
        // A longer UTF-8 sequence, whole and well-formed, or each of its
        // bytes escaped.
        const auto rest = static_cast<int32_t>(std::min<size_t>(text.size() - i, 4));
        int32_t next = 0;
        UChar32 c;
        U8_NEXT(data + i, next, rest, c);
        // Only the lead byte is escaped here. Its continuation bytes fail to decode alone on the
        // next rounds, so each is escaped in turn.
        if (c < 0) {
            out += "\\x";
            appendEscapeHex(out, byte, 2);
            ++i;
            continue;
        }
        if (actsOnATerminal(c)) {
            out += c > 0xFFFF ? "\\U" : "\\u";
            appendEscapeHex(out, static_cast<uint32_t>(c), c > 0xFFFF ? 8 : 4);
        } else {
            out.append(text.substr(i, static_cast<size_t>(next)));
        }
        i += static_cast<size_t>(next);
    }
    return out;
}

size_t UnicodeText::unfinishedTail(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // A lead byte among the last three whose sequence runs past the end.
    for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
        const uint8_t byte = data[bytes.size() - back];
        if ((byte & 0xC0) == 0x80) continue;
        const size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
        // Take text ending E2 82: 82 is skipped, and E2 needs 3 bytes, which is more than back=2,
        // so 2 is returned. For text ending E2 82 AC, back=3 is not less than 3, so 0. Lead bytes
        // C0, C1 and F5 and above give 0.
        return byte >= 0xC2 && byte <= 0xF4 && length > back ? back : 0;
    }
    return 0;
}

}  // namespace platform
