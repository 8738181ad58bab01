/*
 * Checks what a request gives back from its payload and from its connection. The parsed JSON is
 * state inside the request: the string accessors see nothing until getDataJson has parsed the
 * payload, so the order of the calls in the first test matters. The first two tests build a
 * request on a null connection, the last one receives it over a socket pair and can therefore ask
 * for the peer and send an answer.
 */
#include "Socket/Qvcp/QvcpRequest.h"

#include "QvcpTestSupport.h"
#include "Socket/Qvcp/Qvcp.h"

#include <gtest/gtest.h>

using namespace qvcptest;

namespace {

TEST(QvcpRequest, AccessorsLookOnlyAtParsedStringMembers) {
    QvcpRequest r(nullptr);
    r.setData(std::string("{\"lang\":\"de\",\"n\":5,\"path\":\"rel\"}"));
    // Nothing parsed yet.
    EXPECT_EQ(r.getLanguage(), "en");
    EXPECT_EQ(r["lang"], "");
    EXPECT_FALSE(r.hasParam("lang"));
    // A request built here announces no data, so the non-const form parses
    // nothing; the const form parses whatever is there.
    EXPECT_TRUE(r.getDataJson().is_null());
    const QvcpRequest& cr = r;
    // This call also fills the state the accessors read, which is why getLanguage now gives "de"
    // and no longer the default "en".
    EXPECT_EQ(cr.getDataJson()["n"], 5);
    EXPECT_EQ(r.getLanguage(), "de");
    EXPECT_EQ(r["n"], "");
    EXPECT_FALSE(r.hasParam("n"));
    EXPECT_TRUE(r.hasParam("lang"));

    EXPECT_EQ(r.getParam("lang", "^[a-z]{2}$"), "de");
    try {
        r.getParam("path", "^/");
        FAIL();
    } catch (const Qvcp::exception& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_STREQ(e.what(), "Invalid value for 'path'");
    }
    // An absent parameter is matched as an empty string: "^$" accepts it, while "^." needs one
    // character and throws.
    EXPECT_EQ(r.getParam("absent", "^$"), "");
    EXPECT_THROW(r.getParam("absent", "^."), Qvcp::exception);

    r.setFormat(QvcpPacket::BINARY);
    EXPECT_EQ(r["lang"], "");
    EXPECT_FALSE(r.hasParam("lang"));
}

TEST(QvcpRequest, WithoutConnection) {
    QvcpRequest r(nullptr);
    EXPECT_FALSE(r.isAborted());
    r.abort();
    EXPECT_TRUE(r.isAborted());
    try {
        r.answer(QvcpPacket("x", 1));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only incoming packets can be used to answer!");
    }
    EXPECT_THROW(r.getPeerAddr(), std::runtime_error);
    const QvcpRequest& cr = r;
    EXPECT_THROW(cr.getDataJson(), json::exception);
}

class QvcpRequestPairTest : public PairTest {};

TEST_F(QvcpRequestPairTest, ParseFailureLeavesDataEmptyAndPeerComesFromTheSocket) {
    feed(wire("a", "{x"));
    ASSERT_EQ(received.size(), 1u);
    QvcpRequest& r = *received[0];
    EXPECT_THROW(r.getDataJson(), json::exception);
    EXPECT_EQ(r.getLanguage(), "en");
    // Both ends of the pair belong to this process, so the peer's ids are our own.
    EXPECT_EQ(r.getPeerUid(), uint32_t(getuid()));
    EXPECT_EQ(r.getPeerPid(), int(getpid()));
    EXPECT_EQ(r.answer(QvcpPacket(r, json(nullptr), ".status")), 0u);
}

}  // namespace
