/*
 * Checks that getError() is empty until a derived class stores a text in _error, and then returns
 * it.
 */
#include "Util/Error.h"

#include <gtest/gtest.h>

namespace {

// Stands in for a class that reports failure by its return value and leaves the reason in _error.
struct Failing : Error {
    bool fail() {
        _error = "broken";
        return false;
    }
};

TEST(ErrorTest, KeepsTheLastText) {
    Failing f;
    EXPECT_EQ(f.getError(), "");
    EXPECT_FALSE(f.fail());
    EXPECT_EQ(f.getError(), "broken");
}

}  // namespace
