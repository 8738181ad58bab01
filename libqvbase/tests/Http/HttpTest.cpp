/*
 * Pins the contents of the HTTP constant tables: their sizes, the agreement of forward and reverse
 * names, and keys that must be absent. Reverse lookups are case-sensitive with lower-case keys, so
 * a caller has to lower a name first.
 */
#include "Http/Http.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(HttpTest, TablesHaveTheirSizesAndInverseNames) {
    EXPECT_EQ(Http::methodNames.size(), 7u);
    EXPECT_EQ(Http::versionNames.size(), 4u);
    EXPECT_EQ(Http::statusTitles.size(), 23u);
    EXPECT_EQ(Http::statusDescriptions.size(), 23u);
    EXPECT_EQ(Http::mimeTypes.size(), 15u);
    // Every reverse key is the lower-case forward name.
    for (auto& [m, name] : Http::methodNames) {
        std::string lower;
        for (char c : name) lower += char(tolower(c));
        EXPECT_EQ(Http::methodsByName.at(lower), m);
    }
    for (auto& [v, name] : Http::versionNames) {
        std::string lower;
        for (char c : name) lower += char(tolower(c));
        EXPECT_EQ(Http::versionsByName.at(lower), v);
    }
    // Together with the equal sizes above, this proves that both status tables have the same keys.
    for (auto& [s, title] : Http::statusTitles) EXPECT_TRUE(Http::statusDescriptions.count(s)) << s;
}

TEST(HttpTest, LookupsMissWhereTheyShould) {
    EXPECT_EQ(Http::methodsByName.count("GET"), 0u);
    EXPECT_EQ(Http::methodsByName.at("get"), Http::GET);
    EXPECT_EQ(Http::methodsByName.count("trace"), 0u);
    EXPECT_EQ(Http::versionNames.at(Http::HTTP_2), "HTTP/2");
    // The key is the lower-case form of "HTTP/2", without a minor version.
    EXPECT_EQ(Http::versionsByName.count("http/2.0"), 0u);
    // Statuses outside the table throw from at(), so code passing arbitrary numbers must check
    // first.
    EXPECT_THROW(Http::statusTitles.at(Http::Status(206)), std::out_of_range);
    EXPECT_THROW(Http::statusTitles.at(Http::Status(429)), std::out_of_range);
    EXPECT_EQ(Http::statusDescriptions.at(Http::NOT_MODIFIED), "Not Modified");
    EXPECT_EQ(Http::statusTitles.at(Http::NOT_FOUND), "Not found");
    EXPECT_EQ(Http::statusTitles.at(Http::METHOD_NOT_ALLOWED), "Method not allowed");
    for (const char* ext : {"jpeg", "htm", "json", "txt", "PNG"})
        EXPECT_EQ(Http::mimeTypes.count(ext), 0u) << ext;
    EXPECT_EQ(Http::mimeTypes.at("png"), "image/png");
}
