/*
 * Exercises the two static content handlers, one for files below a directory and one for resources
 * in a CDB file with an override directory beside it. The fixture builds a real tree with links,
 * fifos and unreadable files, and routes /static, /one and /res to the handlers. Every request
 * goes through the router on a new connection, and the tests look at status, body and headers.
 * Files that must not be served contain the word SECRET, so a leak shows in the body whatever the
 * status. CDB files are cached statically, so the cache is cleared after each test.
 */
#include "Http/HttpHandlers.h"

#include "Http/CdbWriter.h"
#include "Http/HttpExchange.h"
#include "Http/HttpRequest.h"
#include "Http/HttpRouter.h"
#include "Util/CdbCache.h"
#include "Util/Date.h"
#include "Util/FileUtil.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using httptest::Reply;

// The tree is made anew for every test, so a test may rewrite or touch files without affecting the
// others.
class HttpHandlersTest : public httptest::HttpExchangeTest {
protected:
    HttpHandlersTest() : router(nullptr) {
        www = tmp.path() + "/www";
        mkdir(www.c_str(), 0755);
        mkdir((www + "/sub").c_str(), 0755);
        // "www2" begins with the name of the root "www". A check that compares only the leading
        // characters of the path would let it through, so the root must be matched up to a slash.
        mkdir((tmp.path() + "/www2").c_str(), 0755);
        tmp.write("secret.txt", "SECRET outside");
        tmp.write("www2/secret", "SECRET sibling");
        tmp.write("www/index.html", "<p>index</p>");
        tmp.write("www/INDEX.HTML", "<p>upper</p>");
        tmp.write("www/logo.svg", "<svg/>");
        tmp.write("www/notes.txt", "notes");
        tmp.write("www/README", "readme");
        tmp.write("www/sub/a.css", "a{}");
        // One link leads out of the root and one stays inside it. Together they show that the
        // target of a link decides, not the link itself.
        symlink("../secret.txt", (www + "/link").c_str());
        symlink("sub/a.css", (www + "/inner-link.css").c_str());
        // Opening a fifo for reading normally blocks until a writer comes, which would hang the
        // server's loop. It stands for the things that exist but are not regular files.
        mkfifo((www + "/fifo").c_str(), 0644);
        // Mode 0 takes away read permission while the file still exists, which separates the
        // expected 403 from the 404 of a missing file.
        chmod(tmp.write("www/locked", "SECRET locked").c_str(), 0);

        cdbDir = tmp.path() + "/cdb";
        mkdir(cdbDir.c_str(), 0755);
        // app.css and logo.png both have a .gz twin, so that the choice between the two can be
        // tested by type. both.js also exists in the override directory with different content,
        // and the name with a leading underscore must not be served.
        tmp.write("cdb/ui.cdb", httptest::cdbImage({{"res/app.css", "body{}"},
                                                    {"res/app.css.gz", "GZIPPED-CSS"},
                                                    {"res/logo.png", "PNG"},
                                                    {"res/logo.png.gz", "GZIPPED-PNG"},
                                                    {"res/_hidden.js", "SECRET hidden"},
                                                    {"res/both.js", "from cdb"}}));
        const std::string d = cdbDir + "/ui.cdb.d";
        mkdir(d.c_str(), 0755);
        mkdir((d + "/sub").c_str(), 0755);
        // The same sibling trap as www2, here for the override directory ui.cdb.d.
        mkdir((cdbDir + "/ui.cdb.d2").c_str(), 0755);
        tmp.write("cdb/ui.cdb.d2/secret", "SECRET sibling");
        tmp.write("cdb/ui.cdb.d/both.js", "from file");
        symlink("../../secret.txt", (d + "/link").c_str());
        mkfifo((d + "/fifo").c_str(), 0644);
        chmod(tmp.write("cdb/ui.cdb.d/locked", "SECRET locked").c_str(), 0);

        router.get("/static/**", false, [this](HttpRequest& r) { HttpHandlers::fileHandler(r, www, false); });
        router.get("/one", false,
                   [this](HttpRequest& r) { HttpHandlers::fileHandler(r, www + "/notes.txt", true); });
        // A permissive pattern, so that the handler's own check of the name counts.
        router.get("/res/{resource:.*}/**", false,
                   [this](HttpRequest& r) { HttpHandlers::cdbHandler(r, cdbDir, ".cdb"); });
    }
    // The cache outlives the fixture, while the temporary directory and its ui.cdb do not.
    ~HttpHandlersTest() override { CdbCache::clearCache(); }

    Reply get(const std::string& target, const std::string& headers = "") {
        // The router is called twice for a request, once when its headers are in and once when it
        // is complete, so both callbacks are needed for a handler to run.
        int fd = open([this](HttpRequest& r) { return router.preflightRoute(r); },
                      [this](HttpRequest& r) { return router.completeRoute(r); });
        // The target goes into the request line untouched. No client library tidies up ".." or
        // percent escapes first, so the server sees them exactly as the table spells them.
        return exchange(fd, "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
    }

    qvtest::TempDir tmp;
    std::string www;
    std::string cdbDir;
    HttpRouter router;
};

// Nothing that leaves the root, or is not a plain readable file, is sent.
TEST_F(HttpHandlersTest, TraversalTable) {
    struct Case {
        const char* target;
        int status;
    } cases[] = {
        {"/static/../secret.txt", 403},
        {"/static/%2e%2e%2fsecret.txt", 403},
        {"/static/sub/..%2F..%2Fsecret.txt", 403},
        {"/static/%2fetc%2fpasswd", 404},
        {"/static/../www2/secret", 403},
        {"/static/sub%2f..%2f..%2fwww2%2fsecret", 403},
        {"/static/link", 403},
        {"/static/index.html%00.txt", 404},
        {"/static/fifo", 404},
        {"/static/sub", 404},
        {"/static/", 404},
        {"/static/locked", 403},
        {"/static/missing", 404},
        {"/res/ui/../../secret.txt", 403},
        {"/res/ui/%2e%2e%2f%2e%2e%2fsecret.txt", 403},
        {"/res/ui/..%2fui.cdb.d2%2fsecret", 403},
        {"/res/ui/link", 403},
        {"/res/ui/both.js%00", 404},
        {"/res/ui/fifo", 404},
        {"/res/ui/sub", 404},
        {"/res/ui/", 404},
        {"/res/ui/locked", 403},
        {"/res/ui/_hidden.js", 404},
        {"/res/ui/missing.js", 404},
        {"/res/%2e%2e/secret.txt", 404},
        {"/res/..%2fcdb%2fui/app.css", 404},
        {"/res/ui%00/app.css", 404},
    };
    // Paths that resolve to something outside the root, and unreadable files, give 403. Missing
    // names, directories, fifos, embedded NULs and hidden or malformed resource names give 404. An
    // encoded leading slash is taken below the root, so /static/%2fetc%2fpasswd is simply not
    // found.
    for (auto& c : cases) {
        Reply r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
    }
    EXPECT_TRUE(log.has(www + "/missing: "));
    // Links that stay inside are followed.
    EXPECT_EQ(get("/static/inner-link.css").body, "a{}");
}

TEST_F(HttpHandlersTest, FileAnswerHeadersAndTypes) {
    Reply r = get("/static/index.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>index</p>");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    struct stat st;
    ASSERT_EQ(stat((www + "/index.html").c_str(), &st), 0);
    // The tag contains the length of the resolved path, not of the path as requested. The
    // temporary directory may itself lie behind a link, so the test resolves it too.
    const std::string path = FileUtil::realpath(www + "/index.html");
    char etag[64];
    // The three hex parts are modification time, path length and file size. The 12 bytes of
    // index.html make the tag end in "-c".
    snprintf(etag, sizeof etag, "\"%x-%zx-%x\"", unsigned(st.st_mtime), path.size(), unsigned(st.st_size));
    EXPECT_EQ(r.header("ETag"), etag);
    EXPECT_EQ(r.header("Last-Modified"), Http::formatDate(st.st_mtime));
    long expires = Date(r.header("Expires"), Date::RFC2822).toEpoch();
    long date = Date(r.header("Date"), Date::RFC2822).toEpoch();
    // Files expire three days after the answer, 259200 seconds. One second of slack covers a tick
    // of the clock between the two headers.
    EXPECT_NEAR(expires - date, 3 * 86400, 1);

    EXPECT_EQ(get("/static/INDEX.HTML").header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get("/static/logo.svg").header("Content-Type"), "image/svg+xml");
    // No type is announced for .txt or for a name without an extension.
    EXPECT_FALSE(get("/static/notes.txt").has("Content-Type"));
    EXPECT_FALSE(get("/static/README").has("Content-Type"));
    EXPECT_EQ(get("/one").body, "notes");
}

TEST_F(HttpHandlersTest, ConditionalRequests) {
    // Both handlers have to follow the same rules, so one file and one CDB resource go through the
    // same steps.
    for (const char* target : {"/static/index.html", "/res/ui/app.css"}) {
        Reply full = get(target);
        ASSERT_EQ(full.status, 200) << target;
        const std::string etag = full.header("ETag");
        // The tag is sent back exactly as received, quotes included. The 304 repeats it but leaves
        // out Last-Modified and Content-Length.
        Reply same = get(target, "If-None-Match: " + etag + "\r\n");
        EXPECT_EQ(same.status, 304) << target;
        EXPECT_EQ(same.header("ETag"), etag) << target;
        EXPECT_FALSE(same.has("Last-Modified")) << target;
        EXPECT_FALSE(same.has("Content-Length")) << target;
        Reply since =
            get(target,
                "If-None-Match: \"other\"\r\nIf-Modified-Since: " + full.header("Last-Modified") + "\r\n");
        EXPECT_EQ(since.status, 304) << target;
        // A date that cannot be parsed is ignored, and one older than the file means it has
        // changed. Both give the full answer.
        EXPECT_EQ(get(target, "If-Modified-Since: yesterday\r\n").status, 200) << target;
        EXPECT_EQ(get(target, "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n").status, 200) << target;
    }
}

TEST_F(HttpHandlersTest, EntityTagFollowsTimeAndSize) {
    std::string before = get("/static/notes.txt").header("ETag");
    tmp.write("www/notes.txt", "notes, longer");
    std::string grown = get("/static/notes.txt").header("ETag");
    EXPECT_NE(grown, before);
    // UTIME_OMIT leaves the access time alone and only the modification time is set. 1000000000 is
    // 3b9aca00 in hex, and the ten characters compared below are the opening quote, these eight
    // digits and the dash.
    timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (www + "/notes.txt").c_str(), times, 0), 0);
    std::string touched = get("/static/notes.txt").header("ETag");
    EXPECT_EQ(touched.substr(0, 10), "\"3b9aca00-");
}

TEST_F(HttpHandlersTest, CdbVariantsAndOverride) {
    Reply gz = get("/res/ui/app.css", "Accept-Encoding: gzip, deflate\r\n");
    EXPECT_EQ(gz.body, "GZIPPED-CSS");
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(gz.header("Content-Type"), "text/css; charset=utf-8");
    // The key sent ("res/app.css.gz", 14 bytes) and the value's 11 bytes.
    EXPECT_EQ(gz.header("ETag").substr(gz.header("ETag").size() - 5), "-e-b\"");

    // A zero weight refuses gzip however it is written: with decimals, in capitals or after a
    // blank. A list without gzip and an empty header also get the plain value.
    for (const char* ae : {"gzip;q=0", "gzip;q=0.000", "GZIP; q=0", "deflate", ""}) {
        Reply plain = get("/res/ui/app.css", std::string("Accept-Encoding: ") + ae + "\r\n");
        EXPECT_EQ(plain.body, "body{}") << ae;
        EXPECT_FALSE(plain.has("Content-Encoding")) << ae;
    }
    for (const char* ae : {"gzip;q=1", "Gzip;q=0.5"})
        EXPECT_EQ(get("/res/ui/app.css", std::string("Accept-Encoding: ") + ae + "\r\n").body, "GZIPPED-CSS")
            << ae;
    // The PNG is sent plain although its .gz twin exists and the client accepts gzip, so the type
    // of the resource matters as well as the header.
    Reply png = get("/res/ui/logo.png", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(png.body, "PNG");
    EXPECT_EQ(png.header("Content-Type"), "image/png");

    // The file in ui.cdb.d wins over the CDB entry of the same name, and its own modification time
    // becomes Last-Modified.
    Reply overridden = get("/res/ui/both.js");
    EXPECT_EQ(overridden.body, "from file");
    struct stat st;
    ASSERT_EQ(stat((cdbDir + "/ui.cdb.d/both.js").c_str(), &st), 0);
    EXPECT_EQ(overridden.header("Last-Modified"), Http::formatDate(st.st_mtime));

    // A CDB file that does not exist is the handler runner's 500.
    EXPECT_EQ(get("/res/none/app.css").status, 500);
}

}  // namespace
