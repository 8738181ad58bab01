#include "PolicydMain.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>

// The administrator's example shows every setting with its default, and no
// other. The group's default depends on the host's groups; the example shows
// Debian's.
TEST(PolicydMain, ExampleConfigurationShowsEverySettingWithItsDefault) {
    auto example = qvtest::exampleSettings("qvpolicyd.conf");
    for (const auto& item : PolicydMain::configItems()) {
        auto shown = example.find(item.name);
        if (shown == example.end()) {
            ADD_FAILURE() << item.name << " is missing";
            continue;
        }
        if (item.name == "group" && getgrnam("nogroup") == nullptr)
            EXPECT_EQ(shown->second, "nogroup");
        else
            EXPECT_EQ(shown->second, item.defaultValue) << item.name;
        example.erase(shown);
    }
    for (const auto& [name, value] : example) ADD_FAILURE() << name << " is not a setting";
}
