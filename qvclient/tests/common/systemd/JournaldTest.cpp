/*
 * Covers loading and unloading of the journal library and the errors raised while it is absent.
 * Library names that cannot be opened, or that open without the journal functions, drive the
 * failure paths. After each failure or unload, a query must raise the "not initialized" error
 * instead of calling into a library that is gone.
 */
#include "common/systemd/Journald.h"

#include "Util/DateTimeZone.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The loaded library is state shared by the whole process. Unloading in a destructor also covers
// an ASSERT that leaves the test early, so nothing carries over into the next test.
struct JournaldUnloadAfter {
    ~JournaldUnloadAfter() { unloadJournalLibrary(); }
};

}  // namespace

TEST(JournaldLoad, MissingLibraryIsLoggedOnceAndQueriesFail) {
    JournaldUnloadAfter unload;
    qvtest::LogCapture log;
    EXPECT_FALSE(loadJournalLibrary("libqv-absent.so.0", "libqv-absent.so"));
    ASSERT_EQ(log.got.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the loader's own text follows the bracket.
    EXPECT_EQ(log.got[0].rfind("ERR Running without systemd journals: Failed to load libqv-absent.so.0 (", 0),
              0u)
        << log.got[0];
    EXPECT_NE(log.got[0].find(") and libqv-absent.so ("), std::string::npos) << log.got[0];
    EXPECT_FALSE(Journald::loaded());
    EXPECT_EQ(qvtest::errorText([] { readUnitJournal("nginx.service", 10, DateTimeZone::utcTz); }),
              "Journald lib not initialized -> call Journald::init() first");
}

TEST(JournaldLoad, InitRaisesAndMissingSymbolLeavesNothingLoaded) {
    JournaldUnloadAfter unload;
    std::string text = qvtest::errorText([] { Journald::init("libqv-absent.so.0", "libqv-absent.so"); });
    EXPECT_EQ(
        text.rfind("Failed to load libqv-absent.so.0 (libqv-absent.so.0: cannot open shared object file", 0),
        0u)
        << text;
    // A library that opens but lacks the journal functions.
    text = qvtest::errorText([] { Journald::init("libz.so.1", "libz.so"); });
    EXPECT_EQ(text.rfind("Failed to load symbol sd_journal_open: ", 0), 0u) << text;
    EXPECT_FALSE(Journald::loaded());
    EXPECT_EQ(qvtest::errorText([] { readUnitJournal("nginx.service", 1, DateTimeZone::utcTz); }),
              "Journald lib not initialized -> call Journald::init() first");
}

TEST(JournaldLoad, LoadsLibsystemdAndUnloads) {
    JournaldUnloadAfter unload;
    // The default names are used here, so this test needs a real libsystemd on the machine.
    ASSERT_TRUE(loadJournalLibrary());
    EXPECT_TRUE(Journald::loaded());
    unloadJournalLibrary();
    EXPECT_FALSE(Journald::loaded());
    unloadJournalLibrary();  // a second unload is harmless
    EXPECT_EQ(qvtest::errorText([] { readUnitJournal("nginx.service", 1, DateTimeZone::utcTz); }),
              "Journald lib not initialized -> call Journald::init() first");
}
