/*
 * Compares the example with the daemon's settings in both directions, striking each known setting
 * off the parsed example and reporting what is left.
 */
#include "PolicydMain.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

// The administrator's example shows every setting with its default, and no
// other.
TEST(PolicydMain, ExampleConfigurationShowsEverySettingWithItsDefault) {
    auto example = qvtest::exampleSettings("qvpolicyd.conf");
    for (const auto& item : PolicydMain::configItems()) {
        auto shown = example.find(item.name);
        if (shown == example.end()) {
            ADD_FAILURE() << item.name << " is missing";
            continue;
        }
        EXPECT_EQ(shown->second, item.defaultValue) << item.name;
        // A setting with a wrong default is erased too, so it fails once and not again below as
        // unknown.
        example.erase(shown);
    }
    for (const auto& [name, value] : example) ADD_FAILURE() << name << " is not a setting";
}
