#pragma once
// Unicode-aware text operations on UTF-8 strings.

#include <string>
#include <string_view>

namespace platform {

struct UnicodeText {
    // Lower case by the root locale's rules (so "BONJOUR" and "Ｂonjour"
    // compare as their lower-case forms do in any language).
    static std::string lowercased(std::string_view text);
    // Upper case by the root locale's rules.
    static std::string uppercased(std::string_view text);
    // Without white space and line breaks at either end, in the Unicode
    // sense (no-break space and next-line included).
    static std::string_view trimmingWhitespace(std::string_view text);
    // The same, as a string of its own.
    static std::string trimmed(std::string_view text) { return std::string(trimmingWhitespace(text)); }
    // Whether the bytes are well-formed UTF-8 (no overlong forms, no
    // surrogates, nothing beyond U+10FFFF).
    static bool isValidUTF8(std::string_view bytes);

    // The text as a terminal shows it, never as it acts on one: whatever
    // could move the cursor, retitle a window, reach its clipboard, reorder
    // what follows or start a line of its own (C0 and C1 controls, DEL,
    // invisible format characters such as the bidirectional overrides, line
    // and paragraph separators, bytes that are not UTF-8) is written
    // visibly instead, as "\x1b" or "\u202E". The joiners that emoji and
    // some scripts need stay. With `keepNewlines`, "\n" stays a line break
    // (a stream of lines); else one line stays one line.
    static std::string escapingControls(std::string_view text, bool keepNewlines = false);
    // How many bytes at the end of `bytes` begin a character that the next
    // bytes of a stream may complete: a relay cut anywhere holds them back
    // rather than escape half a character.
    static size_t unfinishedTail(std::string_view bytes);
};

}  // namespace platform
