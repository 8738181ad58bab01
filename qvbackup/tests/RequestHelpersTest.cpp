#include "RequestHelpers.h"
#include "VersionNumber.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace {

std::list<json::json_pointer> pointers(std::initializer_list<const char*> texts) {
    std::list<json::json_pointer> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

// The message for the pointers, or "" when none is missing.
std::string missing(const json& data, std::initializer_list<const char*> texts) {
    try {
        requireJsonPointers(data, pointers(texts));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(RequireJsonPointers, PresenceTable) {
    const json data = {{"str", "x"},     {"nul", nullptr}, {"target", {{"type", nullptr}}},
                       {"list", {1, 2}}, {"a/b", 1},       {"t~", 1}};
    struct Case {
        const char* pointer;
        bool present;
    };
    const Case cases[] = {
        {"", true},           {"/nul", true},       {"/target/type", true}, {"/str/type", false},
        {"/nul/type", false}, {"/list/1", true},    {"/list/2", false},     {"/list/01", false},
        {"/list/-", false},   {"/list/x", false},   {"/a~1b", true},        {"/t~0", true},
        {"/none", false},     {"/list/0/x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(missing(data, {c.pointer}).empty(), c.present) << c.pointer;
    EXPECT_EQ(missing(data, {}), "");
}

TEST(RequireJsonPointers, NamesEveryMissingPointerInOrder) {
    EXPECT_EQ(missing(json::object(), {"/cacheBaseDir", "/storage", "/storage/type"}),
              "Invalid JSON missing: '/cacheBaseDir', '/storage', '/storage/type'");
    EXPECT_EQ(missing({{"b", 1}}, {"/x/y~0", "/b", "/a~1c"}), "Invalid JSON missing: '/x/y~0', '/a~1c'");
}

TEST(RequireJsonPointers, HugeIndexIsTheLibrarysOutOfRange) {
    EXPECT_THROW(requireJsonPointers({{"list", {1}}}, pointers({"/list/99999999999999999999999"})),
                 json::out_of_range);
}

TEST(VersionNumber, ValuesAndOrder) {
    struct Case {
        const char* text;
        uint64_t value;
    };
    const Case cases[] = {
        {"0.9.5", 905},        {"0.16.4", 1604}, {" 0 . 9 . 5 ", 905}, {"0..9.5", 905},
        {"1.2-beta.3", 10203}, {"1.0", 100},     {"0.9.", 9},          {"", 0},
    };
    for (const Case& c : cases) {
        VersionNumber v(c.text);
        EXPECT_EQ(v.getValue(), c.value) << c.text;
        EXPECT_EQ(v.getText(), c.text);
    }
    const VersionNumber min("0.9.5");
    EXPECT_TRUE(VersionNumber("0.9.4") < min);
    EXPECT_FALSE(VersionNumber("0.9.5") < min);
    EXPECT_TRUE(VersionNumber("0.10.0") > min);
    EXPECT_TRUE(VersionNumber("0.10.0") >= min);
    EXPECT_TRUE(VersionNumber("0.9.5") == min);
    EXPECT_TRUE(VersionNumber("0.09.5") <= min);
    EXPECT_TRUE(VersionNumber("0.9.6") != min);
}

TEST(VersionNumber, BadPartsThrowTheConversionsErrors) {
    EXPECT_THROW(VersionNumber("v0.9.5"), std::invalid_argument);
    EXPECT_THROW(VersionNumber("0.x"), std::invalid_argument);
    EXPECT_THROW(VersionNumber("99999999999999999999.1"), std::out_of_range);
}

TEST(MakeTempBackupDir, CreatesPrivateDistinctDirectories) {
    std::string a = makeTempBackupDir(), b = makeTempBackupDir();
    EXPECT_NE(a, b);
    for (const std::string& d : {a, b}) {
        EXPECT_EQ(d.rfind("/tmp/qvbackup.", 0), 0u);
        EXPECT_EQ(d.size(), 20u);
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        rmdir(d.c_str());
    }
}

}  // namespace
