#include "client/CustomerNames.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "client/CommandOwner.h"
#include "support/ReadyWait.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A lookup that waits until opened and answers "customer" for names
// starting with "c-", unless gone; it opens itself after the ready wait, so
// that a caller it held shows as a failure, not a hang.
struct GatedLookup {
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
    bool openedByTimeout = false;
    std::vector<std::string> asked;
    std::set<std::string> gone;

    CustomerNames::Lookup lookup() {
        return [this](const std::string& name) {
            std::unique_lock<std::mutex> lock(mtx);
            asked.push_back(name);
            cv.notify_all();
            if (!cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait),
                             [this] { return open; }))
                openedByTimeout = open = true;
            return name.rfind("c-", 0) == 0 && !gone.count(name);
        };
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mtx);
        open = true;
        cv.notify_all();
    }
    void closeGate() {
        std::lock_guard<std::mutex> lock(mtx);
        open = false;
    }
    // Where name was asked for the nth time (from 1), asked.size() if not.
    size_t askedAt(const std::string& name, size_t nth = 1) {
        std::lock_guard<std::mutex> lock(mtx);
        for (size_t i = 0; i < asked.size(); ++i)
            if (asked[i] == name && --nth == 0) return i;
        return asked.size();
    }
    size_t askedFor(const std::string& name) {
        std::lock_guard<std::mutex> lock(mtx);
        return size_t(std::count(asked.begin(), asked.end(), name));
    }
};

// Until every lookup asked for has answered.
bool settled(CustomerNames& names) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
    while (names.pending() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// For its scope, commands are routed as the agent routes them, over names.
struct RoutedBy {
    explicit RoutedBy(CustomerNames& names) {
        current = &names;
        replaced = CommandOwner::setCustomerCheck(
            [](const std::string& name) { return current->known(name).value_or(false); });
    }
    ~RoutedBy() {
        CommandOwner::setCustomerCheck(replaced);
        current = nullptr;
    }
    static inline CustomerNames* current = nullptr;
    CommandOwner::CustomerCheck replaced;
};

JobOwner ownerOf(const std::string& data) {
    QvcpRequest request(nullptr);
    request.setCmd("QV.db.delete");
    request.setFormat(QvcpPacket::JSON);
    request.setData(data);
    return CommandOwner::ofPanelCommand(request);
}

// Each new "account" name was looked up on the loop thread while it routed
// the command: a slow account database held every customer's commands.
// The lookup now runs on a thread of its own; meanwhile the name counts in
// the group of names whose customer is unknown, never in a customer's
// share, and once answered its commands are hers.
TEST(CustomerNames, ASlowLookupHoldsNoCallerAndItsCommandsWaitInTheGroup) {
    const qvtest::TempDir dir;
    GatedLookup gate;
    CustomerNames names(gate.lookup(), {dir.write("passwd", "a\n"), dir.file("login.defs")});
    const RoutedBy routed(names);

    const std::string data = R"({"server":"s1","name":"d","account":"c-her"})";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(names.known("c-her"), std::nullopt);
        const JobOwner owner = ownerOf(data);
        EXPECT_EQ(owner.customer, "");
        EXPECT_EQ(owner.group, CommandOwner::UNKNOWN);
    }
    {
        std::unique_lock<std::mutex> lock(gate.mtx);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait),
                                     [&] { return !gate.asked.empty(); }));
        EXPECT_FALSE(gate.openedByTimeout) << "a caller waited for the lookup";
    }
    EXPECT_EQ(names.pending(), 1u);
    gate.openGate();
    ASSERT_TRUE(settled(names));
    EXPECT_EQ(names.known("c-her"), true);
    const JobOwner owner = ownerOf(data);
    EXPECT_EQ(owner.customer, "account:c-her");
    EXPECT_EQ(owner.group, "");
    EXPECT_EQ(gate.askedFor("c-her"), 1u);
}

// A flood of new names queues no more than MAX_PENDING lookups; the others
// are asked again when named next. A change of the account files drops the
// answers, and a name too long for an account is none without a lookup.
TEST(CustomerNames, LookupsAreBoundedAndAnswersGoWithTheFiles) {
    const qvtest::TempDir dir;
    GatedLookup gate;
    const std::string passwd = dir.write("passwd", "a\n");
    CustomerNames names(gate.lookup(), {passwd, dir.file("login.defs")});
    for (int i = 0; i < 100; ++i) EXPECT_EQ(names.known("c-" + std::to_string(i)), std::nullopt);
    EXPECT_EQ(names.pending(), CustomerNames::MAX_PENDING);
    EXPECT_EQ(names.known(std::string(CustomerNames::MAX_NAME + 1, 'c')), false);
    gate.openGate();
    ASSERT_TRUE(settled(names));
    EXPECT_EQ(names.known("c-1"), true);
    EXPECT_EQ(names.known("c-80"), std::nullopt);
    ASSERT_TRUE(settled(names));
    EXPECT_EQ(names.known("c-80"), true);
    EXPECT_EQ(names.known("n-1"), std::nullopt);
    ASSERT_TRUE(settled(names));
    EXPECT_EQ(names.known("n-1"), false);

    dir.write("passwd", "a\nb\n");
    // A customer's name is asked again, hers meanwhile.
    EXPECT_EQ(names.known("c-1"), true);
    EXPECT_EQ(names.known("n-1"), std::nullopt);
    ASSERT_TRUE(settled(names));
    EXPECT_EQ(names.known("c-1"), true);
    EXPECT_EQ(gate.askedFor("c-1"), 2u);
    EXPECT_EQ(gate.askedFor("n-1"), 2u);
    EXPECT_EQ(gate.askedFor(std::string(CustomerNames::MAX_NAME + 1, 'c')), 0u);
}

// Every answer went once MAX_NAMES names were kept: a flood of names of no
// customer (an "account" each, cheap to send) dropped the customers'
// answers again and again, and their next commands counted in the group.
// Names of no customer now make room among themselves.
TEST(CustomerNames, NamesOfNoCustomerPushNoCustomerOut) {
    const qvtest::TempDir dir;
    GatedLookup gate;
    gate.openGate();
    CustomerNames names(gate.lookup(), {dir.write("passwd", "a\n"), dir.file("login.defs")});
    EXPECT_EQ(names.known("c-her"), std::nullopt);
    ASSERT_TRUE(settled(names));
    for (size_t i = 0; i < 2 * CustomerNames::MAX_NAMES + 10; ++i) {
        names.known("n-" + std::to_string(i));
        if (names.pending() >= CustomerNames::MAX_PENDING) {
            ASSERT_TRUE(settled(names));
        }
    }
    ASSERT_TRUE(settled(names));
    EXPECT_EQ(names.known("c-her"), true);
    EXPECT_EQ(gate.askedFor("c-her"), 1u);

    // More customers than the table holds: those dropped for room are still
    // customers while asked again.
    for (size_t i = 0; i < CustomerNames::MAX_NAMES + 10; ++i) {
        names.known("c-" + std::to_string(i));
        if (names.pending() >= CustomerNames::MAX_PENDING) {
            ASSERT_TRUE(settled(names));
        }
    }
    ASSERT_TRUE(settled(names));
    for (const char* name : {"c-her", "c-0", "c-4100"}) EXPECT_EQ(names.known(name), true) << name;
}

// A change of the account files (each new account makes one) dropped every
// answer: her name then waited behind a flood of new names that filled
// every place for a lookup, and her commands counted in the group the
// whole time. A customer known before the change stays one until her
// lookup has answered again, which goes ahead of the flood; a name whose
// account went is no customer's once its lookup says so.
TEST(CustomerNames, AfterTheFilesChangeHerNameStaysHersAheadOfAFlood) {
    const qvtest::TempDir dir;
    GatedLookup gate;
    gate.openGate();
    CustomerNames names(gate.lookup(), {dir.write("passwd", "a\n"), dir.file("login.defs")});
    const RoutedBy routed(names);
    names.known("c-her");
    names.known("c-gone");
    ASSERT_TRUE(settled(names));
    ASSERT_EQ(names.known("c-her"), true);

    gate.closeGate();
    {
        std::lock_guard<std::mutex> lock(gate.mtx);
        gate.gone.insert("c-gone");
    }
    dir.write("passwd", "a\nb\n");
    for (int i = 0; i < 100; ++i) names.known("n-" + std::to_string(i));
    {
        std::unique_lock<std::mutex> lock(gate.mtx);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait),
                                     [&] { return gate.asked.size() == 3; }));
    }
    const JobOwner owner = ownerOf(R"({"server":"s1","name":"d","account":"c-her"})");
    EXPECT_EQ(owner.customer, "account:c-her");
    EXPECT_EQ(owner.group, "");
    EXPECT_EQ(names.known("c-gone"), true);
    EXPECT_EQ(names.pending(), CustomerNames::MAX_PENDING + 2);

    gate.openGate();
    ASSERT_TRUE(settled(names));
    EXPECT_FALSE(gate.openedByTimeout);
    const size_t flood = gate.askedAt("n-1");
    EXPECT_LT(gate.askedAt("c-her", 2), flood);
    EXPECT_LT(gate.askedAt("c-gone", 2), flood);
    EXPECT_EQ(names.known("c-gone"), false);
    EXPECT_EQ(names.known("c-her"), true);
    EXPECT_EQ(ownerOf(R"({"server":"s1","name":"d","account":"c-gone"})").group, CommandOwner::UNKNOWN);
}

}  // namespace
