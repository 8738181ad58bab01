/*
 * Runs I18n lookups against .mo files that msgfmt compiles on the spot. The fixture writes two .po
 * sources, compiles them to lang/LC_MESSAGES/app.mo below a temporary root and binds the domain
 * "app" to that root; the tests then look up ids by language. For the damage cases the compiled
 * German file is copied, patched in memory and opened as another language. Cache and binding are
 * static state, so they are reset after each test.
 */
#include "Util/I18n.h"
#include "Util/I18nCache.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

// Two entries are odd on purpose. "one apple" has one form although the header announces two, so a
// count that selects the second must fall back on the first. "%d day" is translated with %s, which
// cannot format a number, so ngettextf has to reject it.
const char* const catalogue = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

msgid "Hello"
msgstr "Hallo"

msgid "_greeting"
msgstr "Guten Tag"

msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

msgid "one apple"
msgid_plural "%d apples"
msgstr[0] "Obst"

msgid "%d day"
msgid_plural "%d days"
msgstr[0] "%s Tag"
msgstr[1] "%s Tage"

msgid "untranslated"
msgstr ""
)";

const char* const english = R"(msgid ""
msgstr "Content-Type: text/plain; charset=UTF-8\n"

msgid "_greeting"
msgstr "Good day"
)";

class I18nPeerTest : public ::testing::Test {
protected:
    // Without msgfmt nothing is bound; each test therefore repeats the check before its first
    // lookup.
    void SetUp() override {
        if (!qvtest::haveProgram("msgfmt")) return;
        root = tmp.path() + "/locale";
        tmp.write("app.po", catalogue);
        tmp.write("en.po", english);
        // "de" and "xx" share one source and differ only in byte order, so a differing result can
        // only come from reading the numbers.
        compile("de", "app.po", "little");
        compile("xx", "app.po", "big");
        compile("en", "en.po", "little");
        I18n::bindTextDomain("app", root);
    }
    void TearDown() override {
        I18n::cleanup();
        I18n::bindTextDomain("", "");
    }
    std::string moPath(const std::string& lang) const { return root + "/" + lang + "/LC_MESSAGES/app.mo"; }
    void compile(const std::string& lang, const std::string& po, const std::string& order) {
        // mkdir makes one level at a time, hence parents first. Its result is ignored because root
        // already exists from the second language on.
        for (std::string d : {root, root + "/" + lang, root + "/" + lang + "/LC_MESSAGES"})
            mkdir(d.c_str(), 0755);
        auto r = qvtest::run({"msgfmt", "--endianness=" + order, "-o", moPath(lang), tmp.file(po)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    qvtest::TempDir tmp;
    std::string root;
};

TEST_F(I18nPeerTest, BothByteOrdersGiveTheSameTranslations) {
    QV_REQUIRE_PROGRAM("msgfmt");
    for (const char* lang : {"de", "xx"}) {
        SCOPED_TRACE(lang);
        EXPECT_STREQ(I18n::gettext(lang, "Hello"), "Hallo");
        EXPECT_STREQ(I18n::gettext(lang, "_greeting"), "Guten Tag");
        EXPECT_STREQ(I18n::gettext(lang, "%d file"), "%d Datei");  // first form of a plural entry
        // A miss must hand back the caller's own pointer, so the next check compares addresses and
        // not texts.
        const char* missing = "Not there";
        EXPECT_EQ(I18n::gettext(lang, missing), missing);
        EXPECT_STREQ(I18n::gettext(lang, "untranslated"), "untranslated");

        // The rule n != 1 gives index 0 for 1 and index 1 for 0, 2 and 5. For "one apple" index 1
        // has no text, so "Obst" is expected throughout.
        struct {
            int n;
            const char* form;
            const char* apple;
        } counts[] = {{1, "%d Datei", "Obst"},
                      {0, "%d Dateien", "Obst"},
                      {2, "%d Dateien", "Obst"},
                      {5, "%d Dateien", "Obst"}};
        for (const auto& c : counts) {
            EXPECT_STREQ(I18n::ngettext(lang, "%d file", "%d files", c.n), c.form) << c.n;
            EXPECT_STREQ(I18n::ngettext(lang, "one apple", "%d apples", c.n), c.apple) << c.n;
        }
        // The plural id must match as well.
        EXPECT_STREQ(I18n::ngettext(lang, "%d file", "%d folders", 2), "%d folders");
        // The entry "Hello" has no plural id, so it does not match and the untranslated singular
        // comes back.
        EXPECT_STREQ(I18n::ngettext(lang, "Hello", "Hellos", 1), "Hello");
        EXPECT_EQ(I18n::ngettextf(lang, "%d file", "%d files", 5), "5 Dateien");
        // A translation that is not a format for one number is not used as one.
        EXPECT_EQ(I18n::ngettextf(lang, "%d day", "%d days", 3), "3 days");
    }
}

TEST_F(I18nPeerTest, DefaultLanguageOnlyLooksUpSymbolicIds) {
    QV_REQUIRE_PROGRAM("msgfmt");
    const char* hello = "Hello";
    EXPECT_EQ(I18n::gettext("en", hello), hello);
    EXPECT_TRUE(I18nCache::_cache.empty());  // no file touched
    EXPECT_STREQ(I18n::gettext("en", "_greeting"), "Good day");
    // Neither id is in the English catalogue: a count of 1 falls back on the first, 2 on the
    // second.
    EXPECT_STREQ(I18n::ngettext("en", "_one", "_many", 1), "_one");
    EXPECT_STREQ(I18n::ngettext("en", "_one", "_many", 2), "_many");
}

// Writes a damaged copy of the German catalogue as language "bad".
void damaged(const std::string& src, const std::string& dst, const std::function<void(std::string&)>& edit) {
    std::string data = qvtest::readFile(src);
    edit(data);
    // Cutting at the last slash twice gives lang/LC_MESSAGES and then lang, which has to be made
    // first.
    std::string dir = dst.substr(0, dst.rfind('/'));
    mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE* f = fopen(dst.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Lowest byte first: 2 is stored as 02 00 00 00. The caller must keep at + 3 inside the string.
void put32le(std::string& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = char(v >> (8 * i));
}

uint32_t get32le(const std::string& d, size_t at) {
    uint32_t v = 0;
    // Without the cast to unsigned char a byte such as 0xff could be sign-extended and set all the
    // higher bits.
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(d[at + i])) << (8 * i);
    return v;
}

TEST_F(I18nPeerTest, BadCataloguesAreReportedOnceAndNeverRead) {
    QV_REQUIRE_PROGRAM("msgfmt");
    const std::string invalid = "invalid translation file (truncated or damaged)";
    // The edits patch header fields by offset: 8 string count, 12 and 16 positions of the id and
    // translation tables, 20 hash size, 24 hash position. They need the little-endian "de" file. A
    // count of 0x20000000 times 8 bytes per entry is 2^32, which would wrap to 0 in 32-bit
    // arithmetic.
    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
        std::string error;  // empty: opens, but the damaged entries are not used
    } cases[] = {
        {"truncated", [](std::string& d) { d.resize(d.size() / 3); }, invalid},
        {"shorter than the header", [](std::string& d) { d.resize(20); },
         "magic number not found (invalid translation file?)"},
        {"other magic", [](std::string& d) { d[0] = 'x'; },
         "magic number not found (invalid translation file?)"},
        {"no hash table", [](std::string& d) { put32le(d, 20, 0); }, "no hash table found"},
        {"two hash slots", [](std::string& d) { put32le(d, 20, 2); }, invalid},
        {"hash table outside", [](std::string& d) { put32le(d, 24, 0xfffffff0); }, invalid},
        {"string count too big", [](std::string& d) { put32le(d, 8, 0x20000000); }, invalid},
        {"strings outside",
         [](std::string& d) {
             // Table entries are 8 bytes, length first and position second. The header stays
             // valid, so the file opens and the bounds have to be checked per string.
             uint32_t n = get32le(d, 8), orig = get32le(d, 12), trans = get32le(d, 16);
             for (uint32_t i = 0; i < n; ++i) {
                 put32le(d, orig + 8 * i, 0xffffffff);       // length past the end
                 put32le(d, trans + 8 * i + 4, 0xfffffff0);  // position past the end
             }
         },
         ""},
        {"hash slots naming strings that do not exist",
         [](std::string& d) {
             uint32_t s = get32le(d, 20), h = get32le(d, 24);
             for (uint32_t i = 0; i < s; ++i) put32le(d, h + 4 * i, 0x7fffffff);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases reuse the path of "bad"; a catalogue cached from the previous case would hide
        // the new damage.
        I18n::cleanup();
        damaged(moPath("de"), moPath("bad"), c.edit);
        qvtest::LogCapture log;
        const char* hello = "Hello";
        EXPECT_EQ(I18n::gettext("bad", hello), hello);
        EXPECT_STREQ(I18n::ngettext("bad", "%d file", "%d files", 2), "%d files");
        EXPECT_EQ(I18n::gettext("bad", hello), hello);
        if (c.error.empty()) {
            EXPECT_TRUE(log.got.empty());
        } else {
            ASSERT_EQ(log.got.size(), 1u);  // once, not per lookup
            EXPECT_EQ(log.got[0], "WARNING Can't open file " + moPath("bad") + ": " + c.error);
        }
    }
}

TEST_F(I18nPeerTest, MissingCatalogueIsReportedOnce) {
    QV_REQUIRE_PROGRAM("msgfmt");
    qvtest::LogCapture log;
    const char* id = "Hello";
    EXPECT_EQ(I18n::gettext("fr", id), id);
    EXPECT_EQ(I18n::gettext("fr", id), id);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0], "WARNING Can't open file " + moPath("fr") + ": open() failed: " + strerror(ENOENT));
    // Not tried again until the cache is cleared.
    compile("fr", "app.po", "little");
    // The file exists by now, but the failed open is remembered, so the id still comes back.
    EXPECT_EQ(I18n::gettext("fr", id), id);
    I18n::cleanup();
    EXPECT_STREQ(I18n::gettext("fr", id), "Hallo");
}

}  // namespace
