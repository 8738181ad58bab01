/*
 * Checks the MySQL option file text built for mysqldump, then checks that values carrying line
 * breaks, NUL bytes or a leading dash make creation throw std::invalid_argument with the message
 * for that field and leave no active transfer.
 */
#include "client/transfer/DatabaseTransferClient.h"

#include "Util/EventLoop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(DatabaseTransferClientTest, OptionFileQuotesValuesSoThatMysqldumpReadsThemUnchanged) {
    EXPECT_EQ(DatabaseTransferClient::optionFileText("u", "p \"w\\ #'x", "127.0.0.1"),
              "[mysqldump]\nuser=\"u\"\npassword=\"p \\\"w\\\\ #'x\"\nhost=\"127.0.0.1\"\n");
}

// Refused before any connection attempt: no init() is needed to see it, and
// nothing is registered.
TEST(DatabaseTransferClientTest, RefusesValuesThatWouldBreakTheOptionFileOrBecomeOptions) {
    struct Case {
        const char* what;
        std::string host, database, user, password, message;
    };
    // Built by count because a plain "\0" literal converts to an empty string. Alone, as in the
    // host case, it has length 1.
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"CR in user", "h", "d", "u\rx", "p", "Invalid database user"},
        {"LF in user", "h", "d", "u\nx", "p", "Invalid database user"},
        {"NUL in user", "h", "d", "u" + nul, "p", "Invalid database user"},
        {"LF in password", "h", "d", "u", "p\nhost=evil", "Invalid database password"},
        {"NUL in password", "h", "d", "u", "p" + nul + "x", "Invalid database password"},
        {"CR in host", "h\r", "d", "u", "p", "Invalid database host"},
        {"NUL in host", nul, "d", "u", "p", "Invalid database host"},
        {"empty database", "h", "", "u", "p", "Invalid database name"},
        {"database as option", "h", "--result-file=x", "u", "p", "Invalid database name"},
        {"database as short option", "h", "-r", "u", "p", "Invalid database name"},
    };
    EventLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            TransferClient::create<DatabaseTransferClient>("QV.db.dump", 1u, 2u, &loop, c.host, c.database,
                                                           c.user, c.password, false);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The predicate accepts whatever it is given, so a null result means that no transfer at
        // all is active.
        EXPECT_EQ(TransferClient::findActive([](const TransferClient&) { return true; }), nullptr);
    }
}

}  // namespace
