/*
 * Checks the pages that Html::Page builds: the security policy header, the filling of template
 * placeholders, text direction, and where the template comes from. Most pages are built inside a
 * request handler, and the test then looks at the reply as the client received it. The template is
 * either passed in as text or looked up by name in a cdb file with an override directory beside
 * it; empty text selects the built-in page. The order in a handler is to set title, sources and
 * the like, then render(), then answer().
 */
#include "Http/HtmlPage.h"

#include "Http/CdbWriter.h"
#include "Http/HtmlElement.h"
#include "Http/HttpException.h"
#include "Http/HttpExchange.h"
#include "Http/HttpRequest.h"
#include "Util/CdbCache.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using httptest::Reply;

class HtmlPageTest : public httptest::HttpExchangeTest {
protected:
    // The cache is static, so it is emptied after each test; otherwise entries for a file in a
    // deleted temporary directory would stay behind for the next one.
    ~HtmlPageTest() override { CdbCache::clearCache(); }

    // Answers one request for Host example.com with the page build() makes.
    Reply page(const std::function<void(HttpRequest&)>& build, const std::string& host = "example.com") {
        // The build function runs while exchange() waits for the reply, so whatever it captures by
        // reference only has to live until page() returns.
        int fd = openHandler(build);
        return exchange(fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    }
};

TEST_F(HtmlPageTest, PolicyListsExactlyTheDeclaredSources) {
    Reply bare = page(
        [](HttpRequest& r) {
            std::string lang = "en";
            Html::Page p(r, lang, "");
            p.render(nullptr);
            r.answer(p);
        },
        "example.com:80");
    // The scheme's default port is left out.
    EXPECT_EQ(bare.header("Content-Security-Policy"),
              "default-src 'self'; connect-src 'self' ws://example.com; img-src 'self' data:");
    EXPECT_EQ(bare.header("Content-Type"), "text/html; charset=utf8");

    Reply full = page(
        [](HttpRequest& r) {
            std::string lang = "en";
            Html::Page p(r, lang, "");
            // Only host and port of a frame URL reach the policy: user:pw@, path and query are
            // dropped. The second URL has the same host and port as the first and adds nothing, an
            // "@" inside a path is not taken for a login, and the URL without a scheme is left out
            // and logged.
            p.addCspFrame("https://user:pw@frames.example:8443/embed?x=1");
            p.addCspFrame("https://frames.example:8443/other");
            p.addCspFrame("https://maps.example/path@here");
            p.addCspFrame("https://bare.example");
            p.addCspFrame("frames.example/no-scheme");
            Html::Script s("go()", "");
            // Unlike frames, script sources are not merged: the same hash added twice is listed
            // twice.
            p.addCspScript(s.getCspHash());
            p.addCspScript(s.getCspHash());
            p.addCspStyle("unsafe-inline");
            p.render(nullptr);
            r.answer(p);
        },
        "example.com:8080");
    // The hash depends on the code alone, so a second Script with the same code gives the value
    // the handler used.
    const std::string hash = Html::Script("go()", "").getCspHash();
    EXPECT_EQ(
        full.header("Content-Security-Policy"),
        "default-src 'self'; frame-src frames.example:8443 maps.example bare.example; script-src 'self' '" +
            hash + "' '" + hash +
            "'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws://example.com:8080; img-src 'self' "
            "data:");
    EXPECT_TRUE(log.has("Invalid cspFrame URL (missing/unknown protocol): frames.example/no-scheme"));
}

TEST_F(HtmlPageTest, PlaceholdersAreFilledInOrderAndContentLast) {
    Reply r = page([](HttpRequest& r) {
        std::string lang = "de";
        Html::Page p(
            r, lang,
            "<html lang=\"{{LANG}}\"{{RTLDIR}}>|{{TITLE}}|{{PREFIX}}|{{HASH}}|{{CSPNONCE}}|{{CONTENT}}|"
            "{{CONTENT}}");
        p.setTitle("T {{PREFIX}} {{CONTENT}} <i>");
        p.setUrlPrefix("/app");
        p.setResourceHash("h1");
        p.setCspNonce("n1");
        auto form = std::make_unique<Html::Form>("f", nullptr);
        // The placeholder in this text has to come out literally, while the "&" is escaped by the
        // element itself.
        form->add(std::make_unique<Html::String>("{{TITLE}} & more"));
        p.render(form.get());
        r.answer(p);
    });
    // The title is not escaped and its placeholders are filled after it; the
    // content is inserted last and never searched.
    const std::string content = "<form id=\"f\">\n{{TITLE}} &amp; more</form>\n";
    // The content appears three times, once through the title and twice from the template, and
    // {{RTLDIR}} leaves nothing behind for "de".
    EXPECT_EQ(r.body, "<html lang=\"de\">|T /app " + content + " <i>|/app|h1|n1|" + content + "|" + content);
}

TEST_F(HtmlPageTest, RightToLeftOnlyForArabic) {
    // The attribute depends on an exact match with "ar"; codes with a region do not get it.
    for (auto [lang, attr] : {std::pair<std::string, std::string>{"ar", " dir=\"rtl\""},
                              {"ar-EG", ""},
                              {"ar_EG", ""},
                              {"he", ""},
                              {"en", ""}}) {
        // C++17 does not let a lambda capture a structured binding by name, so the init-capture
        // makes a copy.
        Reply r = page([lang = lang](HttpRequest& r) {
            Html::Page p(r, lang, "");
            p.setTitle("Hello");
            p.render(nullptr);
            r.answer(p);
        });
        EXPECT_EQ(r.body,
                  "<!doctype html>\n<html lang=\"" + lang + "\"" + attr +
                      ">\n  <head>\n    <title>Hello</title>\n  </head>\n  <body>\n    <h1>Hello</h1>\n"
                      "  </body>\n</html><!--built-in-->\n")
            << lang;
    }
}

// An element whose estimate is too small still renders; the shortfall is logged.
class Undersized : public Html::Element {
public:
    // Claims 3 characters where render() writes 5, the two numbers the log line has to show.
    Undersized() { _size = 3; }
    void render(std::string& out) const override { out += "12345"; }
};

TEST_F(HtmlPageTest, UnderestimatedContentIsLoggedAndStillRendered) {
    qvtest::LogCapture capture;
    Reply r = page([](HttpRequest& r) {
        std::string lang = "en";
        Html::Page p(r, lang, "[{{CONTENT}}]");
        Undersized root;
        p.render(&root);
        r.answer(p);
    });
    EXPECT_EQ(r.body, "[12345]");
    EXPECT_TRUE(capture.contains("DEBUG Page: calculated size: 3; real size: 5"));
}

TEST_F(HtmlPageTest, TemplateFromCdbOverrideWinsAndMissingIs404) {
    qvtest::TempDir tmp;
    // Keys in the database carry the prefix "res/", but Html::Page is given the bare name, and
    // files in the override directory have no prefix either.
    std::string cdb = tmp.write("ui.cdb", httptest::cdbImage({{"res/main.html", "cdb:{{TITLE}}"},
                                                              {"res/both.html", "cdb both"},
                                                              {"res/empty.html", ""},
                                                              {"res/dir.html", "cdb dir"}}));
    // The override directory is the path of the database with ".d" appended.
    ASSERT_EQ(mkdir((cdb + ".d").c_str(), 0755), 0);
    tmp.write("ui.cdb.d/both.html", "file {{LANG}}");
    tmp.write("ui.cdb.d/only.html", "only file");
    // Only a regular file overrides: a directory of that name leaves the
    // entry in force (it would read as an empty template).
    ASSERT_EQ(mkdir((cdb + ".d/dir.html").c_str(), 0755), 0);

    std::string bodies;
    int fd = openHandler([&](HttpRequest& r) {
        std::string lang = "en";
        for (const char* name : {"main.html", "both.html", "only.html", "dir.html", "empty.html"}) {
            Html::Page p(r, lang, cdb, name);
            p.setTitle("T");
            p.render(nullptr);
            // The rendered page is expected as a single chunk; any other number shows up as "?" in
            // the compared text.
            bodies += p.getData().size() == 1 ? *p.getData().front()->str + "|" : "?|";
        }
        try {
            // The constructor itself throws for an unknown template, so the next line is reached
            // only if that fails to happen.
            Html::Page p(r, lang, cdb, "missing.html");
            bodies += "no exception";
        } catch (const Http::exception& e) {
            bodies += std::to_string(e.status()) + " " + e.what();
        }
        // The pages above were only collected, so the request still needs an answer for exchange()
        // to receive a reply.
        r.answer(HttpResponse(r));
    });
    exchange(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodies,
              "cdb:T|file en|only file|cdb dir|<!doctype html>\n<html lang=\"en\">\n  <head>\n    "
              "<title>T</title>\n"
              "  </head>\n  <body>\n    <h1>T</h1>\n  </body>\n</html><!--built-in-->\n|"
              "404 Template not found: missing.html");
}

}  // namespace
