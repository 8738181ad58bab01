#include "Util/Util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

namespace {

std::string errorOf(void (*f)()) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(UtilTest, LooksUpRoot) {
    auto [uid, gid] = Util::getpwnam("root");
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    auto pw = Util::getpwnam("root");
    EXPECT_EQ(std::get<0>(pw), pw.first);
    EXPECT_EQ(Util::getgrnam("root"), 0u);
    EXPECT_EQ(Util::getpwuid(0), "root");
    EXPECT_EQ(Util::getgrgid(0), "root");
}

TEST(UtilTest, UnknownNamesAndIds) {
    EXPECT_EQ(errorOf([] { Util::getpwnam("qv-no-such-user"); }), "user not found");
    EXPECT_EQ(errorOf([] { Util::getpwuid(3999999999u); }), "user not found");
    EXPECT_EQ(errorOf([] { Util::getgrnam("qv-no-such-group"); }), "group not found");
    EXPECT_EQ(errorOf([] { Util::getgrgid(3999999999u); }), "group not found");
}

TEST(UtilTest, JsonContainsAll) {
    json obj = {{"a", 1}, {"b", nullptr}};
    EXPECT_TRUE(Util::jsonContainsAll(obj, {"a", "b"}));
    EXPECT_FALSE(Util::jsonContainsAll(obj, {"a", "c"}));
    EXPECT_FALSE(Util::jsonContainsAll(json::array({"a"}), {"a"}));
    EXPECT_TRUE(Util::jsonContainsAll(json::array(), {}));
    EXPECT_TRUE(Util::jsonContainsAll(json(5), {}));
}

}  // namespace
