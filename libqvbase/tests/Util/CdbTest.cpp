/*
 * Feeds hand-made database files to the reader, so no external tool is needed and damage can be
 * placed byte by byte. A file is a 2048-byte header of 256 table entries, followed by records and
 * slot tables, all numbers being 32-bit little-endian. The tests cover refusal at opening, errors
 * during a search, the cache of open readers, and the lifetime of a found value when another
 * thread re-opens the file.
 */
#include "Util/Cdb.h"
#include "Util/CdbCache.h"

#include "support/TestSupport.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

constexpr auto& errorOf = qvtest::errorText;

void put32(std::string& s, size_t at, uint32_t v) {
    // Lowest byte first: 4000 is 0xFA0 and is stored as A0 0F 00 00.
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

TEST(CdbTest, RefusesMissingAndShortFiles) {
    qvtest::TempDir tmp;
    // One byte short of the header, the largest size that must still be refused.
    std::string shortFile = tmp.write("short.cdb", std::string(2047, '\0'));
    EXPECT_EQ(errorOf([&] { Cdb c(shortFile); }),
              "CDB file " + shortFile + " too small (2047 bytes, minimum 2048)");
    std::string missing = tmp.file("missing.cdb");
    EXPECT_EQ(errorOf([&] { Cdb c(missing); }), "Can't open " + missing + ": No such file or directory");
}

TEST(CdbTest, EmptyHeaderFindsNothing) {
    qvtest::TempDir tmp;
    // An all-zero header gives each table zero slots, so the lookup must end as "not found" before
    // it takes a remainder by the slot count.
    Cdb c(tmp.write("empty.cdb", std::string(2048, '\0')));
    std::string_view v = c.find("anything");
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.size(), 0u);
}

// Hand-made damage: every pointer that leaves the file is an error, never a read.
TEST(CdbTest, DamagedFilesGiveTheSearchError) {
    qvtest::TempDir tmp;
    const std::string key = "k";  // hash 177678 -> header entry 14, first slot 694 % slots
    const uint32_t h = (5381u * 33u) ^ 'k';
    // The low byte of the hash selects the table, and an entry takes 8 bytes: position, then slot
    // count. Here 177573 ^ 107 is 177614, whose low byte 206 puts the entry at byte 1648.
    const size_t entry = (h & 255) * 8;

    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"table beyond the end", [&](std::string& f) { put32(f, entry, 4000), put32(f, entry + 4, 2); }},
        {"huge slot count", [&](std::string& f) { put32(f, entry, 2048), put32(f, entry + 4, 0xffffffff); }},
        {"record beyond the end",
         [&](std::string& f) {
             // One table of one slot right behind the header: any hash starts at that slot, so the
             // search is sure to reach the damaged record position.
             put32(f, entry, 2048), put32(f, entry + 4, 1);
             put32(f, 2048, h), put32(f, 2052, 0xfffffff0);
         }},
        {"value beyond the end",
         [&](std::string& f) {
             put32(f, entry, 2048), put32(f, entry + 4, 1);
             put32(f, 2048, h), put32(f, 2052, 2056);
             // The key at 2064 matches, so the search gets as far as the value, which would run
             // from 2065 to 3065 in a file of 2072 bytes.
             put32(f, 2056, 1), put32(f, 2060, 1000), f[2064] = 'k';
         }},
        {"key beyond the end",
         [&](std::string& f) {
             put32(f, entry, 2048), put32(f, entry + 4, 1);
             put32(f, 2048, h), put32(f, 2052, 2064);
             // The record's two lengths occupy 2064 to 2071, the last bytes of the file, so its
             // one-byte key would begin just past the end.
             put32(f, 2064, 1), put32(f, 2068, 0);
         }},
    };
    for (const auto& c : cases) {
        std::string file(2072, '\0');
        c.damage(file);
        Cdb cdb(tmp.write("bad.cdb", file));
        EXPECT_EQ(errorOf([&] { cdb.find(key); }), "CDB error while searching for key k") << c.what;
    }
}

TEST(CdbTest, CacheKeepsOneObjectPerNameAndNothingOnFailure) {
    qvtest::TempDir tmp;
    std::string path = tmp.write("c.cdb", std::string(2048, '\0'));
    Cdb* a = CdbCache::get(path);
    EXPECT_EQ(CdbCache::get(path), a);
    EXPECT_THROW(CdbCache::get(tmp.file("none.cdb")), std::runtime_error);
    // A reader that could not be opened must leave no entry, or a later get() would find a useless
    // one. count() looks without inserting, unlike operator[].
    EXPECT_EQ(CdbCache::cache.count(tmp.file("none.cdb")), 0u);
    CdbCache::clearCache();
    EXPECT_TRUE(CdbCache::cache.empty());
}

// A database holding one key, laid out by hand: header, record, one table
// of two slots.
std::string oneKeyCdb(const std::string& key, const std::string& value) {
    uint32_t h = 5381;
    for (unsigned char c : key) h = (h * 33) ^ c;
    // The table follows the record: 8 bytes of lengths, then key and value. For "page" and "old
    // content" it starts at 2048 + 8 + 4 + 11 = 2071.
    const size_t table = 2048 + 8 + key.size() + value.size();
    std::string f(table + 16, '\0');
    put32(f, (h & 255) * 8, uint32_t(table));
    put32(f, (h & 255) * 8 + 4, 2);
    put32(f, 2048, uint32_t(key.size()));
    put32(f, 2052, uint32_t(value.size()));
    f.replace(2056, key.size() + value.size(), key + value);
    // The slot must be the one where a search starts, (hash >> 8) modulo 2. The other stays zero,
    // which marks it as empty.
    const size_t slot = table + ((h >> 8) % 2) * 8;
    put32(f, slot, h);
    put32(f, slot + 4, 2048);
    return f;
}

// A view handed out by find() used to point into a mapping that the next
// re-opening, possibly on another thread, unmapped before the caller read it.
TEST(CdbTest, ValueStaysReadableWhenAnotherThreadReopens) {
    qvtest::TempDir tmp;
    std::string path = tmp.write("pages.cdb", oneKeyCdb("page", "old content"));
    Cdb cdb(path);
    std::string_view old = cdb.find("page");
    ASSERT_EQ(old, "old content");

    std::string next = tmp.write("next.cdb", oneKeyCdb("page", "the new, longer content"));
    // The rename puts a different file under the same path while the old mapping is still in use
    // by the view.
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    // Joining at once makes sure the re-opening is complete before the old view is read.
    std::thread([&] { EXPECT_EQ(cdb.find("page"), "the new, longer content"); }).join();

    // The copy reads all bytes of the old view, so it depends on the earlier mapping still being
    // there.
    EXPECT_EQ(std::string(old), "old content");
    EXPECT_EQ(cdb.find("page"), "the new, longer content");
}

}  // namespace
