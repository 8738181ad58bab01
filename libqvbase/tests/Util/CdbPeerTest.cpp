/*
 * Checks the Cdb reader against databases built by the external cdb program, so reader and writer
 * do not share a misunderstanding of the format. The helper turns key and value pairs into the
 * tool's input, and the tests then look keys up through find() or step by step through findNext().
 * Later tests replace the file under an open reader and place an override directory beside it. Log
 * messages are captured to count re-openings.
 */
#include "Util/Cdb.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <map>
#include <stdexcept>

namespace {

// Builds a database with the standard tool; extra arguments go before the file name.
void makeCdb(const std::string& path, const std::vector<std::pair<std::string, std::string>>& records,
             std::vector<std::string> extra = {}) {
    // Each record becomes a line such as "+1,5:k->first". The lengths come first, so keys and
    // values may hold zero bytes or the separators themselves.
    std::string input;
    for (const auto& [k, v] : records)
        input += "+" + std::to_string(k.size()) + "," + std::to_string(v.size()) + ":" + k + "->" + v + "\n";
    // An empty line ends the record list; without it the tool's input would be incomplete.
    input += "\n";
    std::vector<std::string> argv = {"cdb", "-c"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path);
    auto r = qvtest::run(argv, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

TEST(CdbPeerTest, FindsEveryKeyIncludingCollisionsAndWrappedProbes) {
    QV_REQUIRE_PROGRAM("cdb");
    qvtest::TempDir tmp;
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 3000; ++i)
        records.push_back({"key" + std::to_string(i), "value-" + std::to_string(i * 7)});
    records.push_back({"empty", ""});
    records.push_back({std::string("bin\0ary", 7), std::string(100, 'x')});
    makeCdb(tmp.file("db.cdb"), records);

    Cdb cdb(tmp.file("db.cdb"));
    int collided = 0, wrapped = 0;
    for (const auto& [k, v] : records) {
        std::string_view got = cdb.find(k);
        // A null data pointer means the key is absent. A present key with an empty value has a
        // non-null pointer and size 0, so size alone cannot tell the two apart.
        ASSERT_NE(got.data(), nullptr) << k;
        EXPECT_EQ(got, v) << k;

        // The search state must be new for each key, because findNext() continues from whatever
        // the state recorded before.
        Cdb::key_t st;
        st.key = k.data();
        st.klen = uint32_t(k.size());
        ASSERT_EQ(cdb.findNext(&st), 1);
        uint32_t start = (st.hash >> 8) % st.hslots;
        if (st.loop > 1) ++collided;
        // The probe starts at slot (hash >> 8) % hslots and goes round. Starting at 5 of 8 slots,
        // three looks reach slot 7 and 5 + 3 = 8 is no wrap; a fourth goes on at slot 0 and 9
        // exceeds 8.
        if (start + st.loop > st.hslots) ++wrapped;
    }
    // The file is big enough that both situations occur; make sure they did.
    EXPECT_GT(collided, 0);
    EXPECT_GT(wrapped, 0);

    EXPECT_NE(cdb.find("empty").data(), nullptr);
    EXPECT_EQ(cdb.find("empty").size(), 0u);
    // "key" and "bin" are only prefixes of stored keys; "bin" also matches "bin\0ary" up to its
    // zero byte, so the full length has to count.
    for (const char* absent : {"", "key3000", "key", "bin"})
        EXPECT_EQ(cdb.find(absent).data(), nullptr) << absent;
}

TEST(CdbPeerTest, DuplicateKeysAreReachedOneAfterAnother) {
    QV_REQUIRE_PROGRAM("cdb");
    qvtest::TempDir tmp;
    makeCdb(tmp.file("dup.cdb"), {{"k", "first"}, {"k", "second"}});
    Cdb cdb(tmp.file("dup.cdb"));
    EXPECT_EQ(cdb.find("k"), "first");
    Cdb::key_t st;
    st.key = "k";
    st.klen = 1;
    ASSERT_EQ(cdb.findNext(&st), 1);
    // The same state carries the search past the first match. The data length 6 shows that
    // "second" was reached, since "first" has 5, and the third call reports the end.
    ASSERT_EQ(cdb.findNext(&st), 1);
    EXPECT_EQ(st.dlen, 6u);
    EXPECT_EQ(cdb.findNext(&st), 0);
}

TEST(CdbPeerTest, EmptyDatabaseFromTheToolOpens) {
    QV_REQUIRE_PROGRAM("cdb");
    qvtest::TempDir tmp;
    makeCdb(tmp.file("e.cdb"), {});
    Cdb cdb(tmp.file("e.cdb"));
    EXPECT_EQ(cdb.find("a").data(), nullptr);
}

TEST(CdbPeerTest, ChangedFileIsReopened) {
    QV_REQUIRE_PROGRAM("cdb");
    qvtest::TempDir tmp;
    std::string path = tmp.file("r.cdb");
    makeCdb(path, {{"page", "old"}});
    Cdb cdb(path);
    EXPECT_EQ(cdb.find("page"), "old");
    // Capturing starts after the first opening and lookup, so the counts below cover what the
    // changes cause.
    qvtest::LogCapture log;

    // Rewritten in place: same file, new size.
    makeCdb(tmp.file("next.cdb"), {{"page", "new content"}, {"more", "x"}});
    tmp.write("r.cdb", qvtest::readFile(tmp.file("next.cdb")));
    EXPECT_EQ(cdb.find("page"), "new content");
    EXPECT_EQ(cdb.find("more"), "x");
    // Two lookups followed the rewrite but only the first had to re-open, hence one message.
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0], "WARNING CDB file '" + path + "' has changed - re-opening...");

    // Replaced the way the tool does it (a new file renamed over the old one).
    makeCdb(path, {{"page", "renamed"}, {"more", "y"}});
    EXPECT_EQ(cdb.find("page"), "renamed");
    EXPECT_EQ(log.got.size(), 2u);

    // A file that became unusable is reported, and a later repair is picked up.
    tmp.write("r.cdb", "short");
    EXPECT_THROW(cdb.find("page"), std::runtime_error);
    makeCdb(path, {{"page", "back"}});
    EXPECT_EQ(cdb.find("page"), "back");
    // The failed lookup and the one after the repair add a single message between them. The same
    // reader object stays usable after the exception.
    EXPECT_EQ(log.got.size(), 3u);
}

TEST(CdbPeerTest, OverrideDirectoryServesOnlySafeKeys) {
    QV_REQUIRE_PROGRAM("cdb");
    qvtest::TempDir tmp;
    std::string path = tmp.file("web.cdb");
    makeCdb(path, {{"css/site.css", "packed"}});
    // The directory must exist before the reader is constructed, since that is when the override
    // is enabled and logged.
    mkdir((path + ".d").c_str(), 0755);
    mkdir((path + ".d/css").c_str(), 0755);
    tmp.write("web.cdb.d/css/site.css", "override");
    tmp.write("web.cdb.d/.htaccess", "secret");
    tmp.write("web.cdb.d/css/.hidden", "secret");
    // Lies beside the override directory, so "../outside" names an existing file and its refusal
    // cannot come from a missing one.
    tmp.write("outside", "secret");
    // Neither a directory nor a FIFO (whose open would block) stands in.
    ASSERT_EQ(mkfifo((path + ".d/pipe").c_str(), 0644), 0);

    qvtest::LogCapture log;
    Cdb cdb(path);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0], "DEBUG Enabling override directory: " + path + ".d");

    std::ifstream in = cdb.getOverride("css/site.css");
    ASSERT_TRUE(in.is_open());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "override");
    for (std::string key : {"../outside", "/etc/passwd", "css/../css/site.css", "css/.hidden", ".htaccess",
                            "..", "css/..", "./css/site.css", "css/./site.css", "", "missing", "css", "pipe"})
        EXPECT_FALSE(cdb.getOverride(key).is_open()) << key;

    // Without the directory no key is served from disk.
    std::string plain = tmp.file("plain.cdb");
    makeCdb(plain, {});
    // A regular file under the name of the override directory must not switch overrides on.
    tmp.write("plain.cdb.d", "not a directory");
    EXPECT_FALSE(Cdb(plain).getOverride("plain.cdb.d").is_open());
}

}  // namespace
