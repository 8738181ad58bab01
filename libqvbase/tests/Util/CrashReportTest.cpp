/*
 * Checks the switch for crash reports without any server: the state lives in a marker file whose
 * path init() receives, and an empty path means reports stay off.
 */
#include "Util/CrashReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/TestSupport.h"

namespace {

TEST(CrashReportTest, DisabledWithoutInit) {
    CrashReport::init("", nullptr, "");
    EXPECT_FALSE(CrashReport::isEnabled());
    EXPECT_NO_THROW(CrashReport::setEnabled(true));
    EXPECT_NO_THROW(CrashReport::submit(nlohmann::json{{"dropped", true}}));
}

TEST(CrashReportTest, MarkerFileSwitchesReportsOnAndOff) {
    qvtest::TempDir dir;
    std::string marker = dir.file("enabled");
    CrashReport::init("https://127.0.0.1:1/api/v1/backtrace", nullptr, marker);
    EXPECT_FALSE(CrashReport::isEnabled());
    // Switching on twice must work although the file already exists.
    CrashReport::setEnabled(true);
    CrashReport::setEnabled(true);
    struct stat st;
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    // The file's existence is the whole setting, so it stays empty, and only its owner may read or
    // write it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(CrashReport::isEnabled());
    CrashReport::setEnabled(false);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    // Switching off again must tolerate the missing file.
    EXPECT_NO_THROW(CrashReport::setEnabled(false));

    // The parent directory does not exist, so creating the marker fails with ENOENT, whose text
    // ends the message.
    CrashReport::init("", nullptr, dir.file("missing/enabled"));
    try {
        CrashReport::setEnabled(true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create crash report enabled file: No such file or directory");
    }
    CrashReport::init("", nullptr, "");
}

}  // namespace
