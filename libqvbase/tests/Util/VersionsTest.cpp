/*
 * Checks the version strings reported for the linked libraries and for the library itself. The
 * full table and the deferred one must agree except for cURL, and separate processes show that
 * only building the full table maps libcurl. The commit id is checked against the git checkout at
 * QV_SOURCE_DIR if there is one.
 */
#include "Util/Versions.h"

#include "DB/db.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace {

TEST(VersionsTest, LibVersionsHaveExactlyTheSevenKeys) {
    auto v = libqvbase::Versions::getLibVersions();
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.push_back(kv.first);
    // The expected order is byte order, capitals before small letters, so cURL follows SQLite.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"OpenSSL", "PCRE", "SQLite", "cURL", "libdb", "libev", "zlib"}));

    // The built version starts with a digit and holds no space; the running one follows in
    // brackets.
    std::regex builtAndRunning(R"([0-9][^ ]* \(runtime: .+\))");
    for (const char* k : {"OpenSSL", "PCRE", "SQLite", "cURL", "zlib"})
        EXPECT_TRUE(std::regex_match(v[k], builtAndRunning)) << k << ": " << v[k];
    EXPECT_TRUE(std::regex_match(v["PCRE"], std::regex(R"(\d+\.\d+ \(runtime: \d+\.\d+\))"))) << v["PCRE"];
    EXPECT_TRUE(std::regex_match(v["libev"], std::regex(R"(\d+\.\d+)"))) << v["libev"];
    EXPECT_EQ(v["libdb"], "1.23.6");
    EXPECT_STREQ(db_lib_version(), "1.23.6");
}

// The kernel lists the files mapped into this process here, so a library loaded at run time shows
// up too.
bool libcurlMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcurl") != std::string::npos) return true;
    return false;
}

TEST(VersionsTest, DeferredVersionsAreTheSameButLibcurlsLeftEmpty) {
    auto deferred = libqvbase::Versions::getLibVersionsDeferred();
    auto full = libqvbase::Versions::getLibVersions();
    EXPECT_EQ(deferred.at("cURL"), "");
    EXPECT_EQ(full.at("cURL"), libqvbase::Versions::getCurlVersion());
    // Filling the one known gap lets the comparison cover all other entries at once.
    deferred["cURL"] = full["cURL"];
    EXPECT_EQ(deferred, full);
}

// In a fresh process (the threadsafe style runs the test binary anew), so
// that no other test has loaded libcurl yet.
TEST(VersionsDeathTest, OnlyTheFullVersionsLoadLibcurl) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            libqvbase::Versions::getLibVersionsDeferred();
            std::exit(libcurlMapped() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Exit code 1 is the wanted result here: it proves that the probe can see libcurl, so the 0
    // above means something.
    EXPECT_EXIT(
        {
            libqvbase::Versions::getLibVersions();
            std::exit(libcurlMapped() ? 1 : 0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(VersionsTest, OwnVersionAndTheCommitOfTheCheckout) {
    EXPECT_EQ(libqvbase::Versions::getVersion(), "0.9.1");
    const std::string commit = libqvbase::Versions::getCommitHash();
    ASSERT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{8}"))) << commit;
    // Built from a git checkout, the id names one of its commits (the tree
    // may have moved on since configuring); a tree without git says zeros.
    QV_REQUIRE_PROGRAM("git");
    auto inside = qvtest::run({"git", "-C", QV_SOURCE_DIR, "rev-parse", "--is-inside-work-tree"});
    // Git can exit with 0 and print "false", for instance inside a .git directory, so the output
    // is checked as well.
    if (inside.exitCode != 0 || inside.out.find("true") != 0) {
        EXPECT_EQ(commit, "00000000");
        return;
    }
    EXPECT_NE(commit, "00000000");
    // The ^{commit} suffix makes git refuse the id of a tree or blob, and -e answers by exit code
    // alone.
    auto known = qvtest::run({"git", "-C", QV_SOURCE_DIR, "cat-file", "-e", commit + "^{commit}"});
    EXPECT_EQ(known.exitCode, 0) << commit << " is no commit of " << QV_SOURCE_DIR << ": " << known.err;
}

}  // namespace
