#include "Util/Versions.h"

#include "DB/db.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(VersionsTest, LibVersionsHaveExactlyTheSevenKeys) {
    auto v = libqvbase::Versions::getLibVersions();
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.push_back(kv.first);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"OpenSSL", "PCRE", "SQLite", "cURL", "libdb", "libev", "zlib"}));

    std::regex builtAndRunning(R"([0-9][^ ]* \(runtime: .+\))");
    for (const char* k : {"OpenSSL", "PCRE", "SQLite", "cURL", "zlib"})
        EXPECT_TRUE(std::regex_match(v[k], builtAndRunning)) << k << ": " << v[k];
    EXPECT_TRUE(std::regex_match(v["PCRE"], std::regex(R"(\d+\.\d+ \(runtime: \d+\.\d+\))"))) << v["PCRE"];
    EXPECT_TRUE(std::regex_match(v["libev"], std::regex(R"(\d+\.\d+)"))) << v["libev"];
    EXPECT_EQ(v["libdb"], "1.23.6");
    EXPECT_STREQ(db_lib_version(), "1.23.6");
}

TEST(VersionsTest, OwnVersionAndCommit) {
    EXPECT_EQ(libqvbase::Versions::getVersion(), "0.9.1");
    EXPECT_TRUE(std::regex_match(libqvbase::Versions::getCommitHash(), std::regex("[0-9a-f]{8}")));
}

}  // namespace
