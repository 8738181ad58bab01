/*
 * Checks what a Request keeps for its handlers (shared storage objects and the session), how
 * Session finds its language, and the resume callback of RequestConsumer. No socket is involved:
 * FakeRequest gives canned answers, and small subclasses report their own destruction through a
 * pointer into the test, which shows who owns what and for how long.
 */
#include "Socket/Request.h"

#include "Socket/RequestConsumer.h"
#include "Socket/Session.h"
#include "Util/I18n.h"
#include "Util/StringUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Only the language varies; the other overrides exist to make the class concrete.
class FakeRequest : public Request {
public:
    FakeRequest() : Request(nullptr) {}
    const std::string& getPeerAddr() const override { return StringUtil::emptyString; }
    const std::string& getPeerPort() const override { return StringUtil::emptyString; }
    int getPeerPid() const override { return -1; }
    uint32_t getPeerUid() const override { return 0; }
    uint32_t getPeerGid() const override { return 0; }
    const std::string& getServerAddr() const override { return StringUtil::emptyString; }
    const std::string& getServerPort() const override { return StringUtil::emptyString; }
    std::string getLanguage() const override {
        // Counts the questions, so a test can tell a stored language from one that is asked for
        // again; the counter is mutable because this method is const.
        ++asked;
        return language;
    }
    const std::string& operator[](const std::string&) const override { return StringUtil::emptyString; }
    const std::string& getParam(const std::string&, const char*) const override {
        return StringUtil::emptyString;
    }
    bool hasParam(const std::string&) const override { return false; }
    void abort() override {}

    std::string language;
    mutable int asked = 0;
};

struct Stored : RSStorage {
    explicit Stored(bool* gone) : gone(gone) {}
    ~Stored() override { *gone = true; }
    bool* gone;
};

struct CountedSession : Session {
    CountedSession(const Request& r, int* deletes) : Session(r), deletes(deletes) {}
    ~CountedSession() override { ++*deletes; }
    int* deletes;
};

TEST(RequestTest, StorageKeepsSharedObjects) {
    FakeRequest r;
    EXPECT_FALSE(r.hasStorage("k"));
    try {
        r.getStorage("k");
        FAIL();
    } catch (const std::out_of_range& e) {
        // This is the text libstdc++ gives for std::map::at, so the check is tied to that library.
        EXPECT_STREQ(e.what(), "map::at");
    }
    // Removing an unknown key and clearing an empty storage must both pass without an exception.
    r.removeStorage("missing");
    r.clearStorage();
    bool gone = false;
    auto held = std::make_shared<Stored>(&gone);
    r.setStorage("k", held);
    EXPECT_TRUE(r.hasStorage("k"));
    EXPECT_EQ(r.getStorage("k"), held.get());
    // Drops the request's reference only; the object lives until `held` lets go of it too.
    r.removeStorage("k");
    EXPECT_FALSE(gone);  // a handler still holds it
    held.reset();
    EXPECT_TRUE(gone);
}

TEST(RequestTest, RequestDeletesItsSessionOnce) {
    int deletes = 0;
    {
        // The inner scope ends the request, which owns the raw session pointer handed to it; a
        // second delete would show as 2.
        FakeRequest r;
        r.setSession(new CountedSession(r, &deletes));
    }
    EXPECT_EQ(deletes, 1);
}

TEST(RequestTest, SessionLanguageComesFromTheRequestUntilStored) {
    FakeRequest r;
    Session s(r);
    EXPECT_EQ(s.getLanguage(), "");
    EXPECT_EQ(s.getLanguage(), "");
    EXPECT_EQ(r.asked, 2);  // empty answers are not kept
    r.language = "de";
    EXPECT_EQ(s.getLanguage(), "de");
    // "de" was stored by the call above, so the request's new answer no longer matters.
    r.language = "fr";
    EXPECT_EQ(s.getLanguage(), "de");
    // A value that is not a language is ignored and the stored one stays.
    s.setLanguage("not a language");
    EXPECT_EQ(s.getLanguage(), "de");
    EXPECT_EQ(s.getUserName(), "");
    EXPECT_EQ(s.getGroupName(), "");
}

TEST(RequestTest, ContinueReadWithoutCallbackDoesNothing) {
    struct Consumer : RequestConsumer {
        size_t ioRead(const uint8_t*, size_t n, bool, bool&, bool&) override { return n; }
        void connectionBufferEmptyHandler() override {}
        void abort() override {}
    } c;
    // No callback is set yet, so this call must simply return.
    c.continueRead();
    int resumed = 0;
    c.setContinueReadCb([&] { ++resumed; });
    c.continueRead();
    EXPECT_EQ(resumed, 1);
}

}  // namespace
