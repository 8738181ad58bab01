#include "DB/DBException.h"

#include <gtest/gtest.h>

TEST(DBException, MessageAndSql) {
    DB::DBException plain("no pool");
    EXPECT_STREQ(plain.what(), "no pool");
    EXPECT_EQ(plain.sql(), nullptr);

    DB::DBException withSql(std::string("bad"), std::string("SELECT 1"));
    DB::DBException copy = withSql;
    EXPECT_STREQ(copy.sql(), "SELECT 1");

    DB::DBException none(nullptr, nullptr);
    EXPECT_EQ(none.what(), nullptr);
    EXPECT_EQ(none.sql(), nullptr);
}

TEST(DBException, CarriesNestedCause) {
    try {
        try {
            throw std::runtime_error("driver said no");
        } catch (...) {
            std::throw_with_nested(DB::DBException("query failed", "SELECT x"));
        }
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.sql(), "SELECT x");
        EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
    }
}
