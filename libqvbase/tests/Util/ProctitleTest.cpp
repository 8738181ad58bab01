#include "Util/Proctitle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

TEST(ProctitleTest, WritesIntoTheContiguousArgumentArea) {
    // argv[1] lies before argv[0], argv[2] after it, argv[3] elsewhere.
    char area[] = "-x\0/usr/sbin/qvtest\0abc\0";
    // Static, so it never lies right behind the area on the stack.
    static char other[4];
    memcpy(other, "far", sizeof other);
    char* argv[] = {area + 3, area, area + 20, other, nullptr};
    Proctitle::init(4, argv);
    EXPECT_EQ(Proctitle::programName(), "qvtest");
    const size_t size = sizeof area - 1;  // the literal's own terminator is not part of it

    Proctitle::set("qv: %s", "run");
    EXPECT_EQ(std::string(area, size), std::string("qv: run") + std::string(size - 7, '\0'));
    EXPECT_STREQ(other, "far");

    Proctitle::set("%s", "a title far longer than the area it has to fit in");
    EXPECT_EQ(std::string(area, size - 4),
              std::string("a title far longer than the area it has to fit in", size - 4));
    EXPECT_EQ(std::string(area + size - 4, 4), std::string("...\0", 4));
}

TEST(ProctitleTest, SmallAreaStaysUntouched) {
    char area[] = "qv\0-a\0";
    char* argv[] = {area, area + 3, nullptr};
    Proctitle::init(2, argv);
    Proctitle::set("changed");
    EXPECT_EQ(std::string(area, 6), std::string("qv\0-a\0", 6));
}

TEST(ProctitleTest, ThreadNameIsCutToFifteenCharacters) {
    std::string comm;
    std::thread([&comm] {
        EXPECT_EQ(Proctitle::threadName("qv-worker-thread-1"), 0);
        std::ifstream("/proc/thread-self/comm") >> comm;
    }).join();
    EXPECT_EQ(comm, "qv-worker-threa");
}

}  // namespace
