/*
 * Covers the parts of I18n that need no catalogue: the set of valid languages, right-to-left
 * detection, and the fallback to the ids while no domain is bound.
 */
#include "Util/I18n.h"

#include <gtest/gtest.h>

namespace {

TEST(I18nTest, LanguageSet) {
    EXPECT_TRUE(I18n::validLanguage("en"));
    EXPECT_FALSE(I18n::validLanguage("de"));
    I18n::addLanguage("de");
    EXPECT_TRUE(I18n::validLanguage("de"));
    EXPECT_EQ(I18n::getLanguages(), (std::vector<std::string>{"de", "en"}));
    // The set is static, so "de" has to go again before other tests run.
    I18n::_languages = {{"en", true}};
}

TEST(I18nTest, OnlyArabicIsRightToLeft) {
    EXPECT_TRUE(I18n::isRTL("ar"));
    for (const char* l : {"he", "ar_EG", "en", ""}) EXPECT_FALSE(I18n::isRTL(l)) << l;
}

TEST(I18nTest, UnboundDomainReturnsTheIds) {
    const char* id = "_greeting";
    EXPECT_EQ(I18n::gettext("de", id), id);
    EXPECT_EQ(I18n::gettext("en", id), id);
    EXPECT_STREQ(I18n::ngettext("de", "a", "b", 1), "a");
    EXPECT_STREQ(I18n::ngettext("de", "a", "b", 0), "b");
    EXPECT_EQ(I18n::ngettextf("de", "%d file", "%d files", 3), "3 files");
}

}  // namespace
