/*
 * Checks how HttpError turns a status, a message and optional JSON details into an answer. Each
 * test sends raw HTTP over a loopback connection, lets a handler build the error, and compares the
 * parsed reply, except the template test, which reads HttpError::errorTemplate directly. The
 * request decides the form: an Accept header of exactly application/json gives a problem document,
 * the other Accept values tried here give the HTML page. The language list in I18n is static, so
 * the test that extends it also puts it back.
 */
#include "Http/HttpError.h"

#include "Http/HttpExchange.h"
#include "Http/HttpRequest.h"
#include "Util/I18n.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using httptest::Reply;

class HttpErrorTest : public httptest::HttpExchangeTest {
protected:
    // Answers one GET with an HttpError built by the handler.
    Reply errorFor(const std::string& target, const std::string& headers, Http::Status status,
                   const std::string& message, const json& details) {
        // The handler captures by value, so it depends on none of this method's locals. The
        // headers argument must consist of whole lines ending in CRLF, because the line below adds
        // the blank line that ends the header block.
        int fd = openHandler([=](HttpRequest& r) { r.answer(HttpError(r, status, message, details)); });
        return exchange(fd, "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
    }
};

// The body is compared as one string, which also fixes the alphabetical order of the keys and the
// final newline. An empty message and null details leave the standard text of the status as the
// detail.
TEST_F(HttpErrorTest, ProblemJsonOnExactAcceptOnly) {
    Reply r = errorFor("/", "Accept: application/json\r\n", Http::NOT_FOUND, "", json());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body,
              "{\"detail\":\"The requested resource couldn't be found.\",\"status\":404,\"success\":false,"
              "\"title\":\"Not found\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(r.header("Content-Language"), "en");
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none';");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");

    // Near misses of the exact value: a parameter, other letter case, a list, the problem type
    // itself and a wildcard. The nullptr entry sends no Accept header at all.
    for (const char* accept : std::initializer_list<const char*>{
             "application/json; charset=utf-8", "Application/JSON", "text/html, application/json",
             "application/problem+json", "*/*", nullptr}) {
        std::string h = accept ? std::string("Accept: ") + accept + "\r\n" : "";
        Reply html = errorFor("/", h, Http::NOT_FOUND, "", json());
        EXPECT_EQ(html.header("Content-Type"), "text/html; charset=utf8") << h;
        EXPECT_FALSE(html.has("Content-Security-Policy")) << h;
        EXPECT_FALSE(html.has("Content-Language")) << h;
        EXPECT_FALSE(html.has("Cache-Control")) << h;
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(html.body.rfind("<!DOCTYPE html>\n", 0), 0u) << h;
    }
}

TEST_F(HttpErrorTest, DetailFallsBackFromDetailsToMessageToDescription) {
    struct Case {
        json details;
        std::string message;
        std::string detail;
    } cases[] = {
        {json(), "", "\"Your browser sent a request that this server could not understand.\""},
        {json(), "bad id", "\"bad id\""},
        {json::object(), "bad id", "\"bad id\""},
        {json::array(), "", "\"Your browser sent a request that this server could not understand.\""},
        {json{{"id", "missing"}}, "bad id", "{\"id\":\"missing\"}"},
        {json(""), "bad id", "\"\""},
        {json(false), "bad id", "false"},
        {json(0), "bad id", "0"},
        {json("Grüße"), "", "\"Grüße\""},
    };
    // Null, {} and [] count as no details and fall through to the message, then to the status
    // text. An empty string, false and 0 are real details and win over "bad id". Each expected
    // detail is raw JSON, so strings carry their own quotes in the table.
    for (auto& c : cases) {
        Reply r = errorFor("/", "Accept: application/json\r\n", Http::BAD_REQUEST, c.message, c.details);
        EXPECT_EQ(r.body, "{\"detail\":" + c.detail +
                              ",\"status\":400,\"success\":false,\"title\":\"Bad Request\"}\n")
            << c.details.dump();
    }
}

TEST_F(HttpErrorTest, NiceIndentsOnlyForOne) {
    Reply nice = errorFor("/?nice=1", "Accept: application/json\r\n", Http::NOT_FOUND, "", json());
    EXPECT_EQ(nice.body,
              "{\n  \"detail\": \"The requested resource couldn't be found.\",\n  \"status\": 404,\n"
              "  \"success\": false,\n  \"title\": \"Not found\"\n}\n");
    // The first newline being the last character means the document is on one line, so nice=yes
    // does not indent.
    Reply other = errorFor("/?nice=yes", "Accept: application/json\r\n", Http::NOT_FOUND, "", json());
    EXPECT_EQ(other.body.find('\n'), other.body.size() - 1);
}

TEST_F(HttpErrorTest, HtmlPageFillsTheTemplateAndEscapesTheMessage) {
    // addLanguage changes a static list that later tests also see, hence the copy here and the
    // restore at the end. Without "de" in the list there would be no match for de-AT.
    auto languages = I18n::_languages;
    I18n::addLanguage("de");
    Reply r = errorFor("/", "Accept-Language: de-AT, fr;q=0.5\r\n", Http::BAD_REQUEST,
                       "a<b ###DESCRIPTION### ###TITLE###", json{{"ignored", 1}});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("<html lang=\"de\">\n"), std::string::npos);
    EXPECT_NE(r.body.find("    <title>400 - Bad Request</title>\n"), std::string::npos);
    EXPECT_NE(r.body.find("      <h1>Bad Request</h1>\n"), std::string::npos);
    // Inserted text is not searched again for placeholders.
    EXPECT_NE(r.body.find("      <p>Your browser sent a request that this server could not understand."
                          "<pre>a&lt;b ###DESCRIPTION### ###TITLE###</pre></p>\n"),
              std::string::npos);
    // The details appear only in the JSON form; the HTML page shows the message alone.
    EXPECT_EQ(r.body.find("ignored"), std::string::npos);
    // The first ### on the page is the one that came in with the message, so no placeholder of the
    // template is left before it.
    EXPECT_EQ(r.body.find("###"), r.body.find("###DESCRIPTION### ###TITLE###</pre>"));
    I18n::_languages = languages;
}

TEST_F(HttpErrorTest, TemplateHasItsFortyFiveLines) {
    const std::string& t = HttpError::errorTemplate;
    // The loop below collects only text that ends in a newline. An unterminated last line would be
    // dropped silently, so the final newline is required first.
    ASSERT_EQ(t.back(), '\n');
    std::vector<std::string> lines;
    for (size_t p = 0, e; (e = t.find('\n', p)) != std::string::npos; p = e + 1)
        lines.push_back(t.substr(p, e - p));
    ASSERT_EQ(lines.size(), 45u);
    EXPECT_EQ(lines[0], "<!DOCTYPE html>");
    EXPECT_EQ(lines[5], ":root {");
    EXPECT_EQ(lines[32], "  transform: translateX(-50%) translateY(-33%);");
    EXPECT_EQ(lines[39].rfind("      <svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">", 0),
              0u);
    EXPECT_EQ(lines[39].substr(lines[39].size() - 6), "</svg>");
    size_t paths = 0;
    // Stepping p one past each match is what lets the search move on to the next path.
    for (size_t p = 0; (p = lines[39].find("<path ", p)) != std::string::npos; ++p) ++paths;
    EXPECT_EQ(paths, 6u);
    EXPECT_EQ(lines[40], "      <h1>###TITLE###</h1>");
    EXPECT_EQ(lines[44], "</html>");
}

TEST_F(HttpErrorTest, UnknownStatusOrBadUtf8FailsTheConstruction) {
    std::string failure;
    // Capturing failure by reference works because exchange runs the loop, and with it the
    // handler, before the test returns.
    int fd = openHandler([&](HttpRequest& r) {
        try {
            // 418 is not among the statuses HttpError knows, and the lookup fails with
            // out_of_range instead of giving a page with no title.
            HttpError e(r, Http::Status(418), "", json());
        } catch (const std::out_of_range&) {
            failure += "range;";
        }
        try {
            // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to serialize it.
            // The exception comes out of the constructor, before anything is sent.
            HttpError e(r, Http::BAD_REQUEST, "\xff", json());
        } catch (const json::type_error&) {
            failure += "utf8;";
        }
        // Two failed constructions leave the request unanswered and usable, so a third error can
        // still be sent as a 409.
        r.answer(HttpError(r, Http::CONFLICT, "", json()));
    });
    Reply r = exchange(fd, "GET / HTTP/1.1\r\nHost: h\r\nAccept: application/json\r\n\r\n");
    EXPECT_EQ(failure, "range;utf8;");
    EXPECT_EQ(r.status, 409);
}

}  // namespace
