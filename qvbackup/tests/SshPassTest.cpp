// The prompt search of the SSH password mode over a terminal's output as it
// arrives in pieces.

#include "SshPass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the reads one by one; returns after which read (1-based) and at which
// offset in it the prompt ended, or {0, 0}.
std::pair<size_t, size_t> findIn(PromptSearch& search, const std::vector<std::string>& reads) {
    for (size_t i = 0; i < reads.size(); ++i) {
        const size_t taken = search.feed(reads[i].data(), reads[i].size());
        if (search.found()) return {i + 1, taken};
    }
    return {0, 0};
}

}  // namespace

TEST(PromptSearch, FindsPromptsAcrossReads) {
    struct Case {
        std::vector<std::string> reads;
        std::pair<size_t, size_t> at;
    };
    const std::vector<Case> cases = {
        {{"user@host's password: "}, {1, 20}},
        {{"Pass", "word: "}, {2, 4}},
        {{"P", "a", "s", "s", "w", "o", "r", "d"}, {8, 1}},
        // A restart inside a near miss: "aassword" still ends in the prompt.
        {{"Paassword"}, {1, 9}},
        {{"asswor", "x", "d"}, {0, 0}},
        {{"Enter passphrase for key"}, {0, 0}},
        {{""}, {0, 0}},
    };
    for (const auto& c : cases) {
        PromptSearch search("assword");
        EXPECT_EQ(findIn(search, c.reads), c.at) << c.reads.front();
    }
}

TEST(PromptSearch, StartsAgainAfterAFind) {
    PromptSearch search("assword");
    const std::string twice = "Password: Password: ";
    const size_t first = search.feed(twice.data(), twice.size());
    ASSERT_TRUE(search.found());
    EXPECT_EQ(first, 8u);
    search.reset();
    EXPECT_EQ(search.feed(twice.data() + first, twice.size() - first), 10u);
    EXPECT_TRUE(search.found());
}
