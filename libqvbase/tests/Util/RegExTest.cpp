/*
 * Tests the RegEx wrapper over PCRE2: sharing of compiled patterns, error texts, groups, both
 * forms of replace, cache cleanup and use from several threads. Most checks use the public calls;
 * RegExTestAccess reaches the compiled code, the cache and its mutex where a match result alone
 * can't show what happened. The cache and the interpreter retry counter are static and outlive a
 * single test, so tests compare them with an earlier reading, or empty the cache first, instead of
 * expecting a fixed number.
 */
#include "Util/RegEx.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

// pcre2.h needs the code unit width before it is included; with 8 its generic names stand for the
// _8 functions and types used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct RegExTestAccess {
    static const pcre2_real_code_8* code(const RegEx& r) { return r._code; }
    // Takes the cache mutex itself, so a thread that already holds mutex() must not call it:
    // std::mutex is not recursive.
    static std::size_t cacheSize() {
        std::lock_guard<std::mutex> lock(RegEx::_mtx);
        return RegEx::_pcreCache.size();
    }
    static std::mutex& mutex() { return RegEx::_mtx; }
};

namespace {

// The value of PCRE2_UNSET, which PCRE2 stores as both offsets of a group that took no part in the
// match.
const std::size_t kUnset = ~std::size_t(0);

constexpr auto& errorOf = qvtest::errorText;

// pcre2_config_8 returns a negative number on failure and otherwise sets jit to 1 or 0, so both
// are checked. Expectations about the retry counter make sense only where this is true.
bool pcreHasJit() {
    uint32_t jit = 0;
    return pcre2_config_8(PCRE2_CONFIG_JIT, &jit) >= 0 && jit;
}

TEST(RegExTest, SamePatternAndFlagsShareOneCompiledCode) {
    RegEx a("sha+red", 0);
    RegEx b(std::string("sha+red"), 0);
    RegEx caseless("sha+red", RegEx::CASELESS);
    // All three handles are still alive, so equal addresses mean one shared code and not freed
    // memory used again.
    EXPECT_EQ(RegExTestAccess::code(a), RegExTestAccess::code(b));
    EXPECT_NE(RegExTestAccess::code(a), RegExTestAccess::code(caseless));
    EXPECT_FALSE(a.match(std::string("SHAARED"), 0));
    EXPECT_TRUE(caseless.match(std::string("SHAARED"), 0));

    // Each flag gets a subject that matches only because of it: ^b$ needs MULTILINE to anchor at
    // the inner line, and the dot needs DOTALL to take the newline.
    RegEx multi("^b$", RegEx::MULTILINE), dotall("a.b", RegEx::DOTALL), plain("a.b", 0);
    EXPECT_TRUE(multi.match(std::string("a\nb\nc"), 0));
    EXPECT_TRUE(dotall.match(std::string("a\nb"), 0));
    EXPECT_FALSE(plain.match(std::string("a\nb"), 0));
}

TEST(RegExTest, CompileErrorNamesPatternOffsetAndCachesNothing) {
    std::size_t before = RegExTestAccess::cacheSize();
    // Offsets count from 0: the open parenthesis is noticed at the end of the five characters, the
    // bad quantifier just behind its last digit, at index 5.
    EXPECT_EQ(errorOf([] { RegEx r("ab(cd", 0); }),
              "PCRE error in 'ab(cd' (pos. 5): missing closing parenthesis");
    EXPECT_EQ(errorOf([] { RegEx r("x{2,1}", 0); }),
              "PCRE error in 'x{2,1}' (pos. 5): numbers out of order in {} quantifier");
    EXPECT_EQ(RegExTestAccess::cacheSize(), before);
}

TEST(RegExTest, MatchErrorsThrowAndNoMatchDoesNot) {
    RegEx r("x", 0);
    EXPECT_FALSE(r.match(std::string("abc"), 0));
    EXPECT_FALSE(r.match("", 0, 0));
    // The last argument is the start offset. From 3 the x at index 3 is still found, from 1 the
    // only x at index 0 is missed, and 4 lies beyond the three characters of "abc", which is an
    // error and not a failed match.
    EXPECT_TRUE(r.match(std::string("abcx"), 3));
    EXPECT_FALSE(r.match(std::string("xbc"), 1));
    EXPECT_EQ(errorOf([&] { r.match(std::string("abc"), 4); }), "PCRE error bad offset value (-33) (x)");
    // the buffer form honours the length, not a terminator
    EXPECT_FALSE(r.match("abcx", 3, 0));
}

// A subject beyond even the enlarged JIT stack must still match, not
// throw: the interpreter takes it over.
TEST(RegExTest, SubjectBeyondTheJitStackStillMatches) {
    // Each round of the outer repeat leaves state to backtrack to, so the stack needed grows with
    // the length of the subject.
    RegEx r("^(?:(a)|b)*$", 0);
    const std::string subject(250000, 'a');
    const unsigned long before = RegEx::interpreterRetries();
    RegEx::Matches m = r.matchGet(subject, 0);
    ASSERT_TRUE(bool(m));
    EXPECT_EQ(m[1], "a");
    // Without a JIT the interpreter does the work from the start and there is no retry to count.
    // With it, this one call must add exactly one.
    if (pcreHasJit()) {
        EXPECT_EQ(RegEx::interpreterRetries(), before + 1);
    }
}

// An address of a few thousand characters overran the JIT's default stack
// and every rule ran again in the interpreter, a hundred times slower: the
// lines a log parser reads (64 KiB at most) stay with the JIT, whatever the
// address holds.
TEST(RegExTest, LongAddressStaysWithTheJit) {
    if (!pcreHasJit()) GTEST_SKIP() << "PCRE2 has no JIT on this host";
    // the address part of the log parser's qmgr rule, read from the right
    RegEx r(
        "^\\S+ postfix/qmgr\\[\\d+\\]: (\\w+): from=<((?:\"(?:[^\"\\\\]++|\\\\.)*+\"|[^\"\\\\])*)>, "
        "size=(\\d+), nrcpt=\\d+ \\(queue active\\)$",
        0);
    // Plain text, text that looks like the end of the address, and quoted strings with an escaped
    // quote. With the second, the greedy group must run on to the last place that fits the rest of
    // the rule.
    const std::string fill[] = {"a", ">, size=1, nrcpt=1 (queue active)", "\"q\\\"\"@"};
    for (std::size_t length : {1500u, 60000u}) {
        for (const std::string& f : fill) {
            // Only whole fills are added, so the address may end a little above length, but a
            // quoted string is never cut open.
            std::string address;
            while (address.size() < length) address += f;
            const std::string line =
                "host postfix/qmgr[7]: 3F2A1: from=<" + address + ">, size=42, nrcpt=1 (queue active)";
            const unsigned long before = RegEx::interpreterRetries();
            RegEx::Matches m = r.matchGet(line, 0);
            ASSERT_TRUE(bool(m)) << length << " " << f;
            EXPECT_EQ(m[2], address);
            EXPECT_EQ(m[3], "42");
            EXPECT_EQ(RegEx::interpreterRetries(), before) << length << " " << f;
        }
    }
}

TEST(RegExTest, MatchGetGivesGroupsAndRefusesIndexesBeyondTheMatch) {
    RegEx r("(a)(b)?", 0);
    RegEx::Matches m = r.matchGet(std::string("a"), 0);
    ASSERT_TRUE(m);
    // PCRE2 counts up to the highest group that took part. For "a" that is group 1, so the size is
    // 2 and index 2 throws, although the pattern has a second group.
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "a");
    EXPECT_EQ(m[1], "a");
    EXPECT_EQ(errorOf([&] { m[2]; }), "match idx out of range");
    EXPECT_THROW(m.get(2), std::out_of_range);

    // a group inside the range that did not take part
    RegEx u("(x)?(y)", 0);
    const char buf[] = "zzy";
    RegEx::Matches n = u.matchGet(buf, 3, 0);
    ASSERT_TRUE(n);
    // Group 2 matched, so the unset group 1 before it stays in range: it reads as an empty string,
    // and only get() tells it from a group that matched nothing.
    EXPECT_EQ(n.size(), 3u);
    EXPECT_EQ(n[1], "");
    EXPECT_EQ(n.get(1), std::make_pair(kUnset, kUnset));
    EXPECT_EQ(n.get(2), std::make_pair(std::size_t(2), std::size_t(3)));

    RegEx::Matches none = r.matchGet(std::string("zzz"), 0);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_THROW(none[0], std::out_of_range);

    // moving keeps the owned subject and groups right (short strings live inline)
    RegEx::Matches moved(std::move(m));
    EXPECT_EQ(moved[1], "a");
    RegEx::Matches other = u.matchGet(std::string("y"), 0);
    other = std::move(moved);
    EXPECT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0], "a");
    // The two results come from different subjects, so each must take its own subject along with
    // its offsets.
    other.swap(n);
    EXPECT_EQ(other[2], "y");
    EXPECT_EQ(n[0], "a");
}

TEST(RegExTest, ReplaceFirstOrAll) {
    struct Row {
        const char *pattern, *subject, *replacement;
        bool all;
        const char* result;
        int count;
    };
    // In the fifth row ${2} is "host", $w is the named group "me" and $$ is a plain dollar sign.
    // The "^" row shows that an empty match in an empty subject still counts and inserts text.
    const Row rows[] = {
        {"o", "foo", "0", false, "f0o", 1},
        {"o", "foo", "0", true, "f00", 2},
        {"o+", "foo", "[$0]", true, "f[oo]", 1},
        {"x", "foo", "y", true, "foo", 0},
        {"(?<w>\\w+)@(\\w+)", "me@host", "${2}:$w$$", false, "host:me$", 1},
        {"o", "", "y", true, "", 0},
        {"^", "", "start", false, "start", 1},
        {"b", "abc", "", true, "ac", 1},
    };
    for (const Row& row : rows) {
        std::string subject = row.subject;
        EXPECT_EQ(RegEx(row.pattern, 0).replace(subject, row.replacement, row.all), row.count) << row.pattern;
        EXPECT_EQ(subject, row.result) << row.pattern;
    }
    // a result far longer than the subject makes the buffer grow
    std::string subject = "a-b";
    std::string longText(5000, 'z');
    EXPECT_EQ(RegEx("-", 0).replace(subject, longText, true), 1);
    EXPECT_EQ(subject, "a" + longText + "b");
}

TEST(RegExTest, BadReplacementThrowsAndKeepsTheSubject) {
    std::string subject = "foo";
    // Group 9 doesn't exist in the pattern. The error must come before anything is written back to
    // the subject.
    std::string err = errorOf([&] { RegEx("o", 0).replace(subject, "$9", true); });
    EXPECT_EQ(err, "PCRE error unknown substring (-49) (o)");
    EXPECT_EQ(subject, "foo");
}

TEST(RegExTest, ReplaceWithMatchesContinuesBehindTheInsertedText) {
    RegEx r("(o)(x)?", 0);
    std::string subject = "foo bo";
    RegEx::Matches m = r.matchGet(subject, 0);
    ASSERT_TRUE(m);
    unsigned long offset = 0;
    std::vector<unsigned long> offsets;
    // "<$1o>" contains the pattern's own match: continuing behind it must not loop
    while (r.replace(subject, "<$1o>", m, &offset)) {
        // After a successful call m holds the match just replaced, and offset is the end of the
        // inserted text, where the next search starts.
        offsets.push_back(offset);
        EXPECT_EQ(m.size(), 2u);
        EXPECT_EQ(m[1], "o");
    }
    EXPECT_EQ(subject, "f<oo><oo> b<oo>");
    // The o at 1 becomes "<oo>", ending at 5; the o now at 5 ends at 9; the o now at 11 ends at
    // 15, the end of the subject.
    EXPECT_EQ(offsets, (std::vector<unsigned long>{5, 9, 15}));
    EXPECT_EQ(offset, 15u);  // untouched by the last, unsuccessful call

    std::string s2 = "xyz";
    RegEx::Matches m2 = RegEx("y", 0).matchGet(s2, 0);
    EXPECT_TRUE(RegEx("y", 0).replace(s2, "YY", m2, nullptr));
    EXPECT_EQ(s2, "xYYz");
    // m2 still describes the text before the replacement: y at 1 to 2 of "xyz", although s2 now
    // has "YY" there. The null offset pointer is allowed for a single replacement.
    EXPECT_EQ(m2[0], "y");
    EXPECT_EQ(m2.get(0), std::make_pair(std::size_t(1), std::size_t(2)));
}

TEST(RegExTest, CleanupKeepsTheCacheWhileHandlesLiveAndEmptiesItAfter) {
    {
        RegEx alive("keep(me)?", 0);
        RegEx copy = alive;
        RegEx moved(std::move(copy));
        RegEx::cleanup();
        EXPECT_GT(RegExTestAccess::cacheSize(), 0u);
        EXPECT_TRUE(alive.match(std::string("keep"), 0));
        EXPECT_TRUE(moved.match(std::string("keep"), 0));
        RegEx assigned("other", 0);
        // Both kinds of assignment drop the pattern the handle had before; the handle must go on
        // working after the temporary "fourth" is gone.
        assigned = moved;
        EXPECT_TRUE(assigned.match(std::string("keepme"), 0));
        RegEx swapped("third", 0);
        swapped = RegEx("fourth", 0);
        EXPECT_TRUE(swapped.match(std::string("fourth"), 0));
    }
    RegEx::cleanup();
    EXPECT_EQ(RegExTestAccess::cacheSize(), 0u);
    RegEx again("keep(me)?", 0);
    // The cache was just emptied, so the pattern is compiled anew and is the only entry.
    EXPECT_EQ(RegExTestAccess::cacheSize(), 1u);
    EXPECT_TRUE(again.match(std::string("keepme"), 0));
}

// With the cache lock held by this thread, other threads still copy handles,
// match, extract groups and substitute: none of these may take the lock.
TEST(RegExTest, ThreadsMatchConcurrentlyWithoutTheCacheLock) {
    RegEx number("^item-(\\d+)$", 0);
    RegEx vowel("[aeiou]", RegEx::CASELESS);
    const int kThreads = 8, kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    {
        // number and vowel are built before this point, because constructing a RegEx looks up the
        // cache that this mutex guards.
        std::unique_lock<std::mutex> hold(RegExTestAccess::mutex());
        for (int t = 0; t < kThreads; ++t) {
            std::promise<void> p;
            done.push_back(p.get_future());
            threads.emplace_back([&, t, p = std::move(p)]() mutable {
                RegEx mine = number;
                for (int i = 0; i < kRounds; ++i) {
                    std::string id = std::to_string(t * kRounds + i);
                    std::string subject = "item-" + id;
                    if (!mine.match(subject, 0) || mine.match(subject + "x", 0)) ++wrong;
                    if (i % 16 == 0) {
                        RegEx::Matches m = mine.matchGet(subject, 0);
                        if (!m || m[1] != id) ++wrong;
                        // A, u, i and o are replaced, which makes four, and the digits of id hold
                        // no vowel: "Audio7" becomes "__d__7".
                        std::string s = "Audio" + id;
                        if (vowel.replace(s, "_", true) != 4 || s != "__d__" + id) ++wrong;
                    }
                }
                p.set_value();
            });
        }
        for (auto& f : done) {
            // A thread that wants the lock can't finish while this one holds it. The timeout turns
            // that deadlock into a failure, and leaving the block frees the lock so that the joins
            // below return.
            if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "a matching thread waits for the cache lock";
                break;
            }
        }
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);

    // Concurrent construction of one new pattern compiles it once.
    std::vector<const pcre2_real_code_8*> codes(kThreads);
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { codes[t] = RegExTestAccess::code(RegEx("fresh-[0-9]+", 0)); });
    for (auto& th : threads) th.join();
    // The temporary handles are gone by now, so the addresses are only compared and never
    // followed.
    for (auto* c : codes) EXPECT_EQ(c, codes[0]);
}

}  // namespace
