/*
 * Checks what a DB::DBException carries: a message, the SQL text it belongs to and, when thrown
 * inside a handler, the exception being handled there. The last test provokes real failures from a
 * driver and a connection, and nestedCause turns what it finds in them into a string to compare.
 */
#include "DB/DBException.h"

#include "DB/Connection.h"
#include "DB/Driver.h"
#include "DB/Statement.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(DBException, MessageAndSql) {
    DB::DBException plain("no pool");
    EXPECT_STREQ(plain.what(), "no pool");
    EXPECT_EQ(plain.sql(), nullptr);

    DB::DBException withSql(std::string("bad"), std::string("SELECT 1"));
    DB::DBException copy = withSql;
    EXPECT_STREQ(copy.sql(), "SELECT 1");

    // Null is kept as null for both texts, not turned into an empty string, so code that prints
    // what() has to expect it.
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

namespace {

// What std::rethrow_if_nested finds in e: "none", or the cause's text.
std::string nestedCause(const DB::DBException& e) {
    // The static type says nothing about a cause: std::throw_with_nested throws an unnamed class
    // derived from both the exception and std::nested_exception, so only a dynamic cast can find
    // it.
    auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    if (!nested) return "none";
    if (!nested->nested_ptr()) return "empty";  // rethrow_if_nested would terminate
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        return cause.what();
    }
    return "nothing thrown";
}

TEST(DBException, NestsOnlyWhatIsBeingHandled) {
    qvtest::TempDir dir;
    DB::Driver driver("sqlite", nullptr);
    std::unique_ptr<DB::Connection> conn =
        driver.connect(nullptr, dir.file("t.db").c_str(), nullptr, nullptr, "create");
    // Nothing being handled: a plain exception.
    try {
        conn->prepare("SELECT FROM");
        FAIL() << "bad statement accepted";
    } catch (const DB::DBException& e) {
        EXPECT_EQ(nestedCause(e), "none");
    }
    try {
        DB::Driver missing("nosuch", dir.path().c_str());
        FAIL() << "missing driver loaded";
    } catch (const DB::DBException& e) {
        EXPECT_EQ(nestedCause(e), "none");
    }
    // Thrown inside a handler: the handled exception is its cause.
    try {
        try {
            throw std::runtime_error("the first failure");
        } catch (...) {
            // The same bad statement as above, now prepared while the runtime_error is still being
            // handled; only that makes the difference between "none" and a cause.
            conn->prepare("SELECT FROM");
        }
        FAIL() << "bad statement accepted";
    } catch (const DB::DBException& e) {
        EXPECT_EQ(nestedCause(e), "the first failure");
    }
}

}  // namespace
