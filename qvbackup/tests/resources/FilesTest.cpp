/*
 * Checks how Files turns its JSON configuration into a path list and hands that list to the
 * callback given to process(). A bad configuration throws from the constructor, so the later calls
 * need no validity check. The callback runs before process() returns, which lets the tests read
 * captured results straight away without an event loop. None of the tests creates the paths it
 * names.
 */
#include "resources/Files.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Resources::Files;
using Resources::Resource;

TEST(FilesResource, ReportsItsPathsInsideProcessInBothDirections) {
    for (Resource::directions d : {Resource::backup, Resource::restore}) {
        Files f({{"basepath", "/srv/www/site"}, {"paths", {"htdocs", "logs", "htdocs"}}}, 7, "backup.backup",
                d);
        EXPECT_EQ(f.getBasePath(), "/srv/www/site");
        // The repeated "htdocs" shows that duplicates and order survive.
        const std::list<std::string> want = {"htdocs", "logs", "htdocs"};
        EXPECT_EQ(f.getPaths(), want);
        std::vector<std::list<std::string>> got;
        f.process([&](bool ok, const std::list<std::string>& paths) {
            EXPECT_TRUE(ok);
            got.push_back(paths);
        });
        ASSERT_EQ(got.size(), 1u);
        int second = 0;
        // A second run reports the full list again; were the first callback still attached, got
        // would grow to 2.
        f.process([&](bool, const std::list<std::string>& paths) {
            EXPECT_EQ(paths, want);
            ++second;
        });
        EXPECT_EQ(second, 1);
        EXPECT_EQ(got.size(), 1u);  // the first callback was replaced
        EXPECT_EQ(got[0], want);
        f.cleanup();
        EXPECT_EQ(f.getError(), "");
    }
    Files empty({{"basepath", "/b"}, {"paths", json::array()}}, 7, "backup.restore", Resource::restore);
    bool called = false;
    // An empty list still has to call back with ok true; a call that never comes leaves called
    // false.
    empty.process([&](bool ok, const std::list<std::string>& paths) { called = ok && paths.empty(); });
    EXPECT_TRUE(called);
}

TEST(FilesResource, BadConfigurationsAreRefused) {
    struct Case {
        json config;
        const char* error;
    };
    const Case cases[] = {
        {{{"basepath", "/b"}}, "Invalid JSON missing: '/paths'"},
        {json::object(), "Invalid JSON missing: '/basepath', '/paths'"},
        {{{"basepath", "/b"}, {"paths", "x"}}, "type must be array, but is string"},
        {{{"basepath", "/b"}, {"paths", {"a", 1}}}, "type must be string, but is number"},
        {{{"basepath", true}, {"paths", json::array()}}, "type must be string, but is boolean"},
    };
    for (const Case& c : cases) {
        try {
            Files f(c.config, 7, "backup.backup", Resource::backup);
            // Reached only if the constructor accepted the configuration, which would otherwise
            // pass unnoticed.
            ADD_FAILURE() << c.config;
        } catch (const std::exception& e) {
            // Searched as a fragment, since the JSON library puts its own prefix before type
            // errors.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(FilesResource, CallbackExceptionLeavesProcess) {
    Files f({{"basepath", "/b"}, {"paths", {"a"}}}, 7, "backup.backup", Resource::backup);
    EXPECT_THROW(f.process([](bool, const std::list<std::string>&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

}  // namespace
