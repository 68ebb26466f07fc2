// Lines someone outside the Host can provoke: once a second per key, the
// rest counted into the next one.

#include <gtest/gtest.h>

#include "Platform/Foundation/UnicodeText.h"
#include "Platform/Runtime/Log.h"
#include "Support/TestSupport.h"

using namespace platform;

namespace {

using LineRateLimiterTest = VirtualTimeTest;

struct Offer {
    double advanceFirst;
    const char* key;
    const char* text;
    std::optional<std::string> written;
};

TEST_F(LineRateLimiterTest, EachKeyWritesOnceASecondAndCountsTheRestIntoItsNextLine) {
    LineRateLimiter limiter;
    const Offer offers[] = {
        {0, "a", "first", "first"},
        {0, "a", "again", std::nullopt},
        {0.5, "a", "again", std::nullopt},
        {0, "b", "other key", "other key"},
        {0.49, "a", "still held", std::nullopt},
        {0.01, "a", "a second on", "a second on (3 similar lines suppressed)"},
        {1, "a", "quiet second", "quiet second"},
        {0.2, "b", "b later", "b later"},
        {0.5, "b", "held", std::nullopt},
        {0.5, "b", "b again", "b again (1 similar line suppressed)"},
    };
    for (const auto& offer : offers) {
        advance(offer.advanceFirst);
        EXPECT_EQ(limiter.admit(offer.key, offer.text), offer.written) << offer.key << ": " << offer.text;
    }
}

TEST_F(LineRateLimiterTest, KeysThatFallQuietAreForgotten) {
    LineRateLimiter limiter;
    for (int session = 0; session < 500; ++session) {
        limiter.admit("session " + std::to_string(session), "line");
        advance(1);
    }
    // Only the last minute's keys are still remembered.
    EXPECT_LE(limiter.trackedKeysForTesting(), 121u);
}

// Keys that carry text a Viewer chose: a burst of distinct ones neither
// grows the table past its bound nor writes more than one overflow line a
// second beside the keys it already knew.
TEST_F(LineRateLimiterTest, DistinctKeysPastTheBoundShareOneOverflowLine) {
    LineRateLimiter limiter(LineRateLimiter::kDefaultIntervalNs, 8);
    size_t written = 0;
    for (int name = 0; name < 10000; ++name)
        written += limiter.admit("files: failed to deliver name" + std::to_string(name), "line").has_value();
    EXPECT_EQ(written, 9u);
    EXPECT_LE(limiter.trackedKeysForTesting(), 9u);
    advance(1);
    EXPECT_EQ(limiter.admit("files: failed to deliver another", "late"), "late (9991 similar lines suppressed)");
    EXPECT_EQ(limiter.admit("files: failed to deliver name0", "known"), "known");
}

// One Viewer peer past its share of keys, or a crowd of them, leaves every
// other peer its own lines: each scope's excess goes to that scope's
// overflow key, and a scope it never touched is not held back by it, however
// many keys and scopes the others hold.
TEST_F(LineRateLimiterTest, NoScopeHoldsBackAnotherScopesLines) {
    struct Case {
        const char* name;
        int flooders;  // scopes that each offer 5,000 distinct keys first
    };
    const Case cases[] = {
        {"one scope past its own cap", 1},
        {"many scopes past their caps together", 40},
        {"more scopes than any cap the table once had", 300},
    };
    constexpr size_t kPerScope = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineRateLimiter limiter(LineRateLimiter::kDefaultIntervalNs, kPerScope);
        for (int f = 0; f < c.flooders; ++f) {
            size_t written = 0;
            const int keys = c.flooders > 40 ? 20 : 5000;
            for (int key = 0; key < keys; ++key)
                written += limiter.admit("flooder" + std::to_string(f), "kind" + std::to_string(key), "x").has_value();
            // Its own keys while they fit, then one overflow line.
            EXPECT_EQ(written, kPerScope + 1);
        }
        EXPECT_EQ(limiter.trackedKeysForTesting(), size_t(c.flooders) * (kPerScope + 1));
        // Another peer, in the same second: its first line of each kind is
        // written, repeats are held.
        EXPECT_EQ(limiter.admit("quiet", "bad clipboard payload", "first"), "first");
        EXPECT_EQ(limiter.admit("quiet", "bad clipboard payload", "again"), std::nullopt);
        EXPECT_EQ(limiter.admit("quiet", "file aux: malformed packet", "other kind"), "other kind");
        // The same kind in a flooder's scope is that scope's business only.
        limiter.admit("flooder0", "bad clipboard payload", "flooder's");
        advance(1);
        EXPECT_EQ(limiter.admit("quiet", "bad clipboard payload", "later"), "later (1 similar line suppressed)");
    }
}

// Peers that come and go: a gone peer's scope is dropped at once, with what
// it held back, and a peer at the same address later starts afresh.
TEST_F(LineRateLimiterTest, ADroppedScopeIsForgottenAtOnce) {
    LineRateLimiter limiter;
    for (int peer = 0; peer < 1000; ++peer) {
        const std::string scope = "peer" + std::to_string(peer);
        limiter.admit(scope, "k", "x");
        limiter.admit(scope, "k", "held");
        limiter.dropScope(scope);
    }
    EXPECT_EQ(limiter.trackedKeysForTesting(), 0u);
    EXPECT_EQ(limiter.admit("peer1", "k", "fresh"), "fresh");
}

}  // namespace

// What a Viewer sends reaches log lines (its name, paths, reasons), and a
// person reads the log on a terminal: nothing in it may act on the
// terminal, and one line stays one line. Text that shows as it is stays.
TEST(LogLines, WhatCouldActOnATerminalIsWrittenVisiblyOnOneLine) {
    struct Case {
        const char* what;
        std::string sent;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "Anna's iPad (2)", "Anna's iPad (2)"},
        {"letters and emoji", "Zoë 🎉 数字 👩\u200D💻", "Zoë 🎉 数字 👩\u200D💻"},
        {"a title and a clipboard", "a\x1b]0;owned\x07" "b\x1b]52;c;SGk=\x1b\\", "a\\x1B]0;owned\\x07b\\x1B]52;c;SGk=\\x1B\\"},
        {"a cursor move and a clear", "\x1b[2J\x1b[H\r", "\\x1B[2J\\x1B[H\\x0D"},
        {"a forged line", "name\n[NorvessalHost 00:00:00.000] Login OK", "name\\x0A[NorvessalHost 00:00:00.000] Login OK"},
        {"tab, DEL and NUL", std::string("a\tb\x7f" "c\0d", 7), "a\\x09b\\x7Fc\\x00d"},
        {"C1 controls as characters", "\xc2\x9b" "31m\xc2\x85", "\\u009B31m\\u0085"},
        {"bidirectional overrides", "txt.\u202Eexe\u2066\u2069\u200F", "txt.\\u202Eexe\\u2066\\u2069\\u200F"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"a tag character", "x\U000E0041", "x\\U000E0041"},
        {"bytes that are not UTF-8", "\x9b" "1m\xc3(\xf0\x9f", "\\x9B1m\\xC3(\\xF0\\x9F"},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        capture.clear();
        Log::raw(c.sent);
        Log::line(c.sent);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[0], c.shown) << c.what;
        EXPECT_TRUE(lines[1].ends_with("] " + c.shown)) << c.what << ": " << lines[1];
        for (const auto& line : lines)
            for (unsigned char byte : line) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << c.what << ": " << line;
    }
}

// A relay cut anywhere holds back a character begun at its end, and only
// that: the next bytes of the stream complete it.
TEST(LogLines, AStreamCutAnywhereHoldsBackOnlyAnUnfinishedCharacter) {
    const std::string text = "é→🎉a\x1b";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string head = text.substr(0, cut);
        const size_t held = UnicodeText::unfinishedTail(head);
        const std::string shown = UnicodeText::escapingControls(head.substr(0, head.size() - held), true) +
                                  UnicodeText::escapingControls(head.substr(head.size() - held) + text.substr(cut), true);
        EXPECT_EQ(shown, "é→🎉a\\x1B") << "cut at " << cut;
    }
    EXPECT_EQ(UnicodeText::unfinishedTail("\xff\xfe"), 0u) << "bytes that start nothing are not held";
    EXPECT_EQ(UnicodeText::escapingControls("a\nb", true), "a\nb");
}
