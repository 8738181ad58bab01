#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    // Tests write to sockets and pipes whose peers may go away.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
