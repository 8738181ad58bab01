// The factory's values and its JSON import; the statements it builds run on
// both drivers in SqlBuildersPeerTest.
#include "DB/SqlFactory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Values are kept as text, and a column has one entry however often it is set: i is written three
// times, yet the seven names give a size of 7.
TEST(SqlFactory, StoresRenderedTextsOncePerColumn) {
    SqlFactory f;
    f.add("i", -7);
    f.add("u", 7u);
    f.add("l", -5000000000L);
    // Does not fit in 32 bits, so a value cut to int would show up. The next one is the largest 64
    // bits can hold, and would turn negative if handled as signed.
    f.add("ul", 18446744073709551615UL);
    f.add("fl", 1.5f);
    f.add("s", std::string("text"));
    f.add("p", static_cast<const char*>(nullptr));
    f.set("i", "replaced");
    f.set("i", 3);
    EXPECT_EQ(f.size(), 7u);
    EXPECT_STREQ(f.find("i"), "3");
    EXPECT_STREQ(f.get("u"), "7");
    EXPECT_STREQ(f.find("l"), "-5000000000");
    EXPECT_STREQ(f.find("ul"), "18446744073709551615");
    EXPECT_STREQ(f.find("fl"), "1.500000");
    EXPECT_STREQ(f.find("s"), "text");
    // A stored NULL and an absent column look the same through find(); the size, which counts p,
    // shows that it is stored.
    EXPECT_EQ(f.find("p"), nullptr);  // NULL
    EXPECT_EQ(f.find("absent"), nullptr);
    // remove() returns 0 for an absent column and for one it removes, so the size is what proves
    // the removal.
    EXPECT_EQ(f.remove("absent"), 0);
    EXPECT_EQ(f.remove("s"), 0);
    EXPECT_EQ(f.size(), 6u);
}

TEST(SqlFactory, SetNullIfEmptyTouchesOnlyEmptyTexts) {
    SqlFactory f;
    f.add("e", "");
    f.add("x", "x");
    f.setNullIfEmpty("e");
    f.setNullIfEmpty("x");
    // Must not create the column: the size stays 2.
    f.setNullIfEmpty("absent");
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f.find("e"), nullptr);
    EXPECT_STREQ(f.find("x"), "x");
}

TEST(SqlFactory, DatesAndTheVariantMap) {
    SqlFactory f;
    // A Date built from a null pointer is empty, and is stored as NULL.
    Date empty(static_cast<long*>(nullptr));
    Date leap(2024, 2, 29, 8, 5, 0);
    f.add("d0", empty);
    f.add("d1", leap);
    EXPECT_EQ(f.find("d0"), nullptr);
    EXPECT_STREQ(f.find("d1"), "2024-02-29 08:05:00");
    // Adds to the factory that already holds d0 and d1; the type held in each variant decides how
    // it is rendered.
    f.set(std::map<std::string, SqlFactory::Value>{{"a", std::string("s")},
                                                   {"b", static_cast<const char*>(nullptr)},
                                                   {"c", 5},
                                                   {"d", 6u},
                                                   {"e", 7UL},
                                                   {"f", leap},
                                                   {"g", 0.25f}});
    EXPECT_STREQ(f.find("a"), "s");
    EXPECT_EQ(f.find("b"), nullptr);
    EXPECT_STREQ(f.find("c"), "5");
    EXPECT_STREQ(f.find("d"), "6");
    EXPECT_STREQ(f.find("e"), "7");
    EXPECT_STREQ(f.find("f"), "2024-02-29 08:05:00");
    EXPECT_STREQ(f.find("g"), "0.250000");
}

// Each rule pairs a JSON member with a column, and a pair of nulls ends the list. A null column,
// as for id, demands the member but stores nothing. Rules run in order: n is stored before the
// missing id stops the import, and c is never reached.
TEST(SqlFactory, Json2sqlStopsAtTheFirstMissingMember) {
    const SqlFactory::JSONrules rules[] = {
        {"name", "n"}, {"id", nullptr}, {"count", "c"}, {nullptr, nullptr}};
    json j = {{"name", "x"}, {"count", 3}};
    SqlFactory f;
    const char* error = nullptr;
    EXPECT_FALSE(SqlFactory::json2sql(&j, &f, rules, &error));
    EXPECT_STREQ(error, "id");
    EXPECT_STREQ(f.find("n"), "x");
    EXPECT_EQ(f.size(), 1u);
    // Looking for the missing member leaves it behind in the caller's object as null.
    ASSERT_TRUE(j.contains("id"));
    EXPECT_TRUE(j["id"].is_null());

    j["id"] = 1;
    EXPECT_TRUE(SqlFactory::json2sql(&j, &f, rules, nullptr));
    EXPECT_STREQ(f.find("c"), "3");

    // A null input becomes an object; other inputs are the JSON library's error 305.
    json none;
    // Fails at name, the first rule, since nothing is in it; the error pointer may be null.
    EXPECT_FALSE(SqlFactory::json2sql(&none, &f, rules, nullptr));
    EXPECT_TRUE(none.is_object());
    json text = "s";
    try {
        SqlFactory::json2sql(&text, &f, rules, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 305);
    }
}

// Integers keep their full 64-bit range, signed or unsigned. Booleans, fractions, arrays and
// objects are refused with the JSON library's type error 302 and are not turned into text.
TEST(SqlFactory, Json2sqlStoresIntegersAndStringsOnly) {
    const SqlFactory::JSONrules rules[] = {{"v", "v"}, {nullptr, nullptr}};
    struct Case {
        json value;
        const char* stored;
    } cases[] = {
        {-7, "-7"},
        {7, "7"},
        {"t", "t"},
        {-5000000000LL, "-5000000000"},
        {18446744073709551615ULL, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        json j = {{"v", c.value}};
        SqlFactory f;
        ASSERT_TRUE(SqlFactory::json2sql(&j, &f, rules, nullptr));
        EXPECT_STREQ(f.find("v"), c.stored);
    }
    for (json bad : {json(true), json(1.5), json::array({1}), json::object({{"a", 1}})}) {
        json j = {{"v", bad}};
        SqlFactory f;
        try {
            SqlFactory::json2sql(&j, &f, rules, nullptr);
            // Reached only if the import did not throw; the loop then goes on to the next value.
            ADD_FAILURE() << "stored " << bad.dump();
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << bad.dump();
        }
    }
}

}  // namespace
