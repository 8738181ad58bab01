/*
 * Compares a bounded output buffer, which keeps the first and last bytes of a stream and counts
 * those between, with a plain string that received the same data. Random chunk sizes exercise the
 * joins between appends. A second test squeezes the kept text into ever different limits and takes
 * the result apart again to check its marker.
 */
#include "Util/BoundedOutput.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The kept form of `all` as the bound promises it, built the slow way.
std::string expected(const std::string& all, size_t head, size_t tail) {
    // Exactly head + tail bytes are still kept whole. With head 7 and tail 13, 20 bytes come back
    // unchanged, while 30 bytes give 7, a marker for 10, and 13.
    if (all.size() <= head + tail) return all;
    return all.substr(0, head) + BoundedOutput::marker(all.size() - head - tail) +
           all.substr(all.size() - tail);
}

}  // namespace

TEST(BoundedOutput, KeepsHeadAndTailOfAnyChunkingAndCountsTheRest) {
    std::mt19937 random(11);
    for (size_t head : {0u, 1u, 7u, 100u})
        for (size_t tail : {0u, 1u, 13u, 100u})
            for (int round = 0; round < 20; ++round) {
                BoundedOutput out(head, tail);
                std::string all;
                // Zero chunks and empty chunks both occur, so the untouched buffer and an append
                // of nothing are covered as well.
                const size_t chunks = random() % 12;
                for (size_t c = 0; c < chunks; ++c) {
                    std::string chunk(random() % 300, '\0');
                    for (char& ch : chunk) ch = char('a' + random() % 26);
                    out.append(chunk);
                    all += chunk;
                }
                SCOPED_TRACE(std::to_string(head) + "/" + std::to_string(tail) + " of " +
                             std::to_string(all.size()));
                EXPECT_EQ(out.total(), all.size());
                // The sizes are unsigned, so the subtraction may be used only when something was
                // dropped; otherwise it would wrap to a huge number.
                EXPECT_EQ(out.dropped(), all.size() > head + tail ? all.size() - head - tail : 0u);
                EXPECT_EQ(out.truncated(), all.size() > head + tail);
                EXPECT_EQ(out.text(), expected(all, head, tail));
            }
}

TEST(BoundedOutput, ALimitedTextFitsAndNamesEverythingNotShown) {
    BoundedOutput out(1000, 1000);
    std::string all;
    for (int i = 0; i < 5000; ++i) all += char('0' + i % 10);
    out.append(all);
    for (size_t limit :
         {size_t(0), size_t(5), size_t(40), size_t(41), size_t(100), size_t(1999), size_t(5000)}) {
        SCOPED_TRACE(limit);
        const std::string text = out.text(limit);
        EXPECT_LE(text.size(), limit);
        const size_t pos = text.find("\n[... ");
        // With no room beyond the marker, there is nothing to split into head and tail, and the
        // result is just the start of the unlimited text.
        if (limit <= BoundedOutput::marker(all.size()).size()) {
            EXPECT_EQ(text, out.text().substr(0, limit));
            continue;
        }
        ASSERT_NE(pos, std::string::npos) << text;
        const size_t end = text.find(" ...]\n", pos);
        ASSERT_NE(end, std::string::npos);
        // The closing part " ...]\n" is six characters long, so the tail begins at end + 6.
        const std::string head = text.substr(0, pos), tail = text.substr(end + 6);
        EXPECT_EQ(all.rfind(head, 0), 0u);
        EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
        // Adding 1 folds the allowed differences -1, 0 and 1 into 0, 1 and 2. A larger difference
        // in either direction exceeds 2, because a negative one wraps in unsigned arithmetic.
        EXPECT_LE(head.size() - tail.size() + 1, 2u) << "head and tail shortened evenly";
        // The marker must count the bytes lost to the buffer and those cut for the limit as one
        // sum. At limit 5000 both kept parts fit, so it names 5000 - 2000 = 3000.
        EXPECT_EQ(text.substr(pos), BoundedOutput::marker(all.size() - head.size() - tail.size()) + tail);
    }
    // What fits stays whole, also through cut().
    EXPECT_EQ(BoundedOutput::cut("short", 5), "short");
    const std::string cut = BoundedOutput::cut(all, 200);
    EXPECT_LE(cut.size(), 200u);
    EXPECT_EQ(cut.substr(0, 10), "0123456789");
    // The input length 5000 is a multiple of ten, so its last ten digits are again 0 to 9.
    EXPECT_EQ(cut.substr(cut.size() - 10), "0123456789");
    EXPECT_NE(cut.find(" bytes omitted ...]\n"), std::string::npos) << cut;
}
