/*
 * Checks readUnitJournal against real journal files. SetUp writes entries in the export text
 * format, has the systemd converter turn them into a journal under the temp directory's "host",
 * and the tests query that directory by unit name. The entries have rising time stamps and mix the
 * unit's own messages, one from systemd about it, another unit's, one without a message, and two
 * that merely claim the unit. The expected lists therefore show which entries count, how the limit
 * cuts them and how a line is formatted.
 */
#include "common/systemd/Journald.h"

#include "Util/DateTimeZone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const kJournalRemote = "/lib/systemd/systemd-journal-remote";

// One entry of the journal export format; a value with a line break takes
// the binary form (name, line end, 64-bit little-endian length, bytes).
std::string journalExportEntry(uint64_t usec,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "__REALTIME_TIMESTAMP=" + std::to_string(usec) + "\n";
    for (auto& [name, value] : fields) {
        // The plain NAME=value form ends at the line break, so a value that contains one cannot
        // use it.
        if (value.find('\n') == std::string::npos) {
            out += name + "=" + value + "\n";
            continue;
        }
        out += name + "\n";
        uint64_t n = value.size();
        // Lowest byte first: "line one\nline two  " has 19 bytes, so the length is written as 0x13
        // followed by seven zero bytes.
        for (int i = 0; i < 8; ++i) out += char((n >> (8 * i)) & 0xff);
        out += value + "\n";
    }
    // An empty line ends the entry, which lets several results be joined into one input.
    return out + "\n";
}

class JournaldFiles : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PROGRAM(kJournalRemote);
        ASSERT_TRUE(loadJournalLibrary());
        const std::string unit = "qtest-agent.service";
        std::string text;
        // The time stamp is one microsecond short of the next second. The tests expect 22:13:20
        // for it, so the fraction must be cut off, not rounded.
        text += journalExportEntry(1700000000999999, {{"_SYSTEMD_UNIT", unit}, {"MESSAGE", "hello 1"}});
        // Written by systemd about the unit.
        text += journalExportEntry(
            1700000001500000,
            {{"_SYSTEMD_UNIT", "init.scope"}, {"_PID", "1"}, {"UNIT", unit}, {"MESSAGE", "Started it."}});
        text +=
            journalExportEntry(1700000002000000, {{"_SYSTEMD_UNIT", "other.service"}, {"MESSAGE", "other"}});
        text += journalExportEntry(1700000003000000,
                                   {{"_SYSTEMD_UNIT", unit}, {"MESSAGE", "line one\nline two  "}});
        text += journalExportEntry(1700000004000000, {{"_SYSTEMD_UNIT", unit}, {"MESSAGE", "hello 4"}});
        // The only entry of its unit, and it has no MESSAGE field; FailuresNameTheStep relies on
        // that.
        text +=
            journalExportEntry(1700000005000000, {{"_SYSTEMD_UNIT", "nomsg.service"}, {"CODE_LINE", "7"}});
        // UNIT= is a field any local user may write (logger --journald);
        // these are the newest entries that name the unit.
        text += journalExportEntry(1700000006000000, {{"_SYSTEMD_UNIT", "user@1000.service"},
                                                      {"_PID", "4242"},
                                                      {"_UID", "1000"},
                                                      {"UNIT", unit},
                                                      {"MESSAGE", "forged by a user"}});
        text += journalExportEntry(1700000007000000, {{"UNIT", unit}, {"MESSAGE", "forged without a pid"}});
        makeJournal(dir.file("host"), text);
    }
    // Runs even when SetUp stopped before the library was loaded, so the unload must cope with
    // nothing being loaded.
    void TearDown() override { unloadJournalLibrary(); }

    void makeJournal(const std::string& into, const std::string& exportText) {
        ASSERT_EQ(qvtest::run({"mkdir", "-p", into}).exitCode, 0);
        std::string input = dir.write("input.export", exportText);
        // Split mode none puts all entries into the one named output file, whatever their origin.
        auto r =
            qvtest::run({kJournalRemote, "--split-mode=none", "--output=" + into + "/test.journal", input});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    qvtest::TempDir dir;
};

}  // namespace

TEST_F(JournaldFiles, NewestEntriesOfTheUnitOldestFirst) {
    const std::list<std::string> all = {
        "2023-11-14 22:13:20 hello 1",
        "2023-11-14 22:13:21 Started it.",
        "2023-11-14 22:13:23 line one\nline two  ",
        "2023-11-14 22:13:24 hello 4",
    };
    EXPECT_EQ(readUnitJournal("qtest-agent.service", 10, DateTimeZone::utcTz, dir.file("host")), all);
    // The limit equals the number of matching entries, so the oldest one must still be included.
    EXPECT_EQ(readUnitJournal("qtest-agent.service", 4, DateTimeZone::utcTz, dir.file("host")), all);
    // The forged entries at 22:13:26 and 22:13:27 are newer than "hello 4". If they matched, or
    // used up the limit before being dropped, this result would differ.
    EXPECT_EQ(readUnitJournal("qtest-agent.service", 1, DateTimeZone::utcTz, dir.file("host")),
              std::list<std::string>{"2023-11-14 22:13:24 hello 4"});
    EXPECT_EQ(
        readUnitJournal("qtest-agent.service", 2, DateTimeZone::utcTz, dir.file("host")),
        (std::list<std::string>{"2023-11-14 22:13:23 line one\nline two  ", "2023-11-14 22:13:24 hello 4"}));
    EXPECT_EQ(readUnitJournal("other.service", 10, DateTimeZone::utcTz, dir.file("host")),
              std::list<std::string>{"2023-11-14 22:13:22 other"});
}

TEST_F(JournaldFiles, TimeStampsInTheCallersZone) {
    // Berlin is one hour ahead of UTC in November, so 22:13:20 becomes 23:13:20.
    DateTimeZone berlin("Europe/Berlin");
    auto lines = readUnitJournal("qtest-agent.service", 10, berlin, dir.file("host"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "2023-11-14 23:13:20 hello 1");
}

TEST_F(JournaldFiles, NothingToReadGivesNoLines) {
    EXPECT_TRUE(readUnitJournal("qtest-agent.service", 0, DateTimeZone::utcTz, dir.file("host")).empty());
    EXPECT_TRUE(readUnitJournal("absent.service", 10, DateTimeZone::utcTz, dir.file("host")).empty());
    // A journal without entries (an entry lacking its time stamp is dropped).
    makeJournal(dir.file("empty"), "MESSAGE=no time stamp\n\n");
    EXPECT_TRUE(readUnitJournal("qtest-agent.service", 10, DateTimeZone::utcTz, dir.file("empty")).empty());
}

TEST_F(JournaldFiles, FailuresNameTheStep) {
    EXPECT_EQ(qvtest::errorText(
                  [&] { readUnitJournal("nomsg.service", 10, DateTimeZone::utcTz, dir.file("host")); }),
              "Failed to load message for entry: No such file or directory");
    // The directory "missing" is never created, so opening is the step that fails, before any
    // matching.
    EXPECT_EQ(qvtest::errorText([&] {
                  readUnitJournal("qtest-agent.service", 10, DateTimeZone::utcTz, dir.file("missing"));
              }),
              "Failed to open journal: No such file or directory");
}
