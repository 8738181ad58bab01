/*
 * Drives the installer commands from request to reply with a real PHP interpreter, a local HTTPS
 * server and one end of a socket pair in the panel's place. A case publishes a gzipped installer,
 * feeds a request packet to a handler on the fixture's connection, and runs the event loop until
 * the reply arrives at the panel's end. Install payloads name neither repository nor checksum, so
 * a getvars request has to fill the installer cache first. Settings, CA set, PHP path and server
 * link are process-wide, so SetUp sets them for each case; the test account and its directory last
 * for the whole suite.
 */
#include "client/commands/AppInstaller.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "TestUser.h"
#include "Util/CurlPeers.h"
#include "Util/Hash.h"
#include "Util/StringUtil.h"
#include "client/link/ServerLink.h"
#include "common/process/ProcessRegistry.h"
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// Used three ways: SetUp checks that it can be executed, setPhpPath gets it, and the install case
// expects it back as QV_PHP.
const char* aipPhp = "/usr/bin/php8.2";

// An installer written from the output protocol: it reports what it was
// given, so the test sees the environment as the installer does.
const char* aipStub = R"PHP(<?php
$mode = $argv[1];
if ($mode == 'getvars') {
    if (getenv('QV_STUB_SLEEP') !== false || file_exists(__FILE__ . '.sleep')) sleep(30);
    // A descendant that keeps standard error open after the installer ends.
    if (file_exists(__FILE__ . '.holder')) exec('sleep 30 > /dev/null &');
    echo "OK\n";
    echo "db_name\tstring\t^[a-z]+$\tDatabase\tName of the database\tapp\n";
} elseif ($mode == 'install') {
    if (getenv('QV_STUB_FLOOD') !== false) {
        echo "ERROR:flooded\n", str_repeat("o", 3 << 20), "END-OF-STDOUT\n";
        fwrite(STDERR, str_repeat("e", 3 << 20) . "END-OF-STDERR\n");
        exit(0);
    }
    $lines = array();
    foreach (explode("\0", file_get_contents('/proc/self/environ')) as $e) if ($e !== '') $lines[] = $e;
    file_put_contents(getenv('QV_DST') . '/env.txt', implode("\n", $lines));
    fwrite(STDERR, "installing\n");
    echo "OK\nurl\thttps://example.test/\n";
} elseif ($mode == 'uninstall') {
    @unlink(getenv('QV_DST') . '/env.txt');
    echo "OK\n";
}
)PHP";

// Port 0 lets the kernel pick a free port. The constructor already listens before the port is
// printed, so a client that has read the line can connect even if serve_forever has not begun. The
// basename of the request path keeps every lookup inside the served directory.
const char* aipServer = R"PY(
import http.server, os, ssl, sys
root, cert, key = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        p = os.path.join(root, os.path.basename(self.path))
        if not os.path.isfile(p):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(p, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Each case gets a fresh link, server and certificate but shares suiteDir and u1, so SetUp empties
// the directory instead of relying on what the case before left.
class AppInstallerTest : public qvcptest::PairTest {
protected:
    using Handler = void (*)(QvcpRequest&, json&);

    // The directory comes first because the account's home path lies in it. The account is created
    // without the home itself; SetUp makes that anew for each case.
    static void SetUpTestSuite() {
        suiteDir = std::make_unique<qvtest::TempDir>();
        u1 = std::make_unique<clienttest::TestUser>("qvai1u", suiteDir->file("u1"));
    }
    // The reverse order: removing the account first kills the processes still running under its
    // uid, so none of them writes into the directory while it is deleted.
    static void TearDownTestSuite() {
        u1.reset();
        suiteDir.reset();
    }

    AppInstallerTest()
        : link(
              "QVCP", loop,
              [](ConnectionManager* manager, Socket&& socket) -> Connection* {
                  auto* connection = new QvcpConnection(manager, std::move(socket));
                  manager->addConnection(connection);
                  return connection;
              },
              nullptr),
          home(suiteDir->file("u1")) {}

    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
    // so whatever it cleans up must cope with a SetUp that stopped half way.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installers run as customers: root only";
        if (!u1->created()) {
            // FAIL returns from SetUp, so the skip below is reached only outside CI. In CI a skip
            // would let the suite pass without having tested anything.
            if (qvtest::inCi()) FAIL() << "cannot create the test user";
            GTEST_SKIP() << "cannot create the test user";
        }
        if (access(aipPhp, X_OK) != 0 || !qvtest::haveProgram("/usr/bin/python3")) {
            if (qvtest::inCi()) FAIL() << "php8.2-cli or python3 missing";
            GTEST_SKIP() << "php8.2-cli or python3 missing";
        }
        // The installer runs as the customer, who needs search permission on this directory to
        // reach both her home and the cached installer.
        ASSERT_EQ(chmod(suiteDir->path().c_str(), 0755), 0);
        for (const auto& entry : std::filesystem::directory_iterator(suiteDir->path()))
            std::filesystem::remove_all(entry.path());
        // Parents stand before their children because mkdir makes one level only. "u1/apps" is
        // left out on purpose: the install cases check who creates it and with which mode.
        for (const char* d : {"u1", "u1/tmp", "u1/logs", "cache", "downloads", "www"}) {
            ASSERT_EQ(mkdir(suiteDir->file(d).c_str(), 0755), 0) << d;
        }
        // Only the home tree goes to the customer; cache, downloads and www stay root's.
        for (const char* d : {"u1", "u1/tmp", "u1/logs"})
            ASSERT_EQ(chown(suiteDir->file(d).c_str(), u1->uid(), u1->gid()), 0);

        int fds[2];
        // Close-on-exec keeps the server and the installers started later from inheriting either
        // end, which would hold the connection open after this process closed it. fds[0] goes to
        // the link's Socket; fds[1] stays a plain descriptor that TearDown closes.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        panel = fds[1];
        link.setDisconnectCb([](ProtocolClient&) { return false; });
        link.connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        // No login is exchanged over this pair, so the state it would lead to is set by hand.
        link.setAuthenticated(true);
        panelReader = std::make_unique<qvcptest::PeerReader>(panel);
        ServerLink::setClient(&link);
        ProcessRegistry::init(&loop);

        cert = curltest::makeCert(*suiteDir, "update");
        // With "-c" Python puts "-c" itself in sys.argv[0], so the three paths after the script
        // are argv[1] to argv[3], as the script unpacks them.
        server = std::make_unique<curltest::Peer>(
            std::vector<std::string>{"/usr/bin/python3", "-c", aipServer, suiteDir->file("www"), cert.certPem,
                                     cert.keyPem},
            suiteDir->file("server.err"));
        const std::string port = StringUtil::ctrim(server->firstLine());
        repo = "https://127.0.0.1:" + port;

        auto& s = AppInstaller::settings();
        // A copy, not a reference: cases lower limits and time-outs in the live settings, and
        // TearDown writes this copy back.
        saved = s;
        // installerDir ends in a slash and downloadsDir does not; the install case compares QV_SRC
        // with the latter exactly as it is set here.
        s.installerDir = suiteDir->file("cache") + "/";
        s.downloadsDir = suiteDir->file("downloads");
        s.updateServer = repo;
        const std::string der = cert.der();
        // The server's own certificate is the whole CA set, so it verifies and others do not.
        // Setting it for each case also undoes the exchange made at the end of
        // FailedFetchesCacheNothing.
        AppInstaller::setCaSet(std::vector<uint8_t>(der.begin(), der.end()));
        AppInstaller::setPhpPath(aipPhp);
        publish("app", aipStub);
    }
    void TearDown() override {
        // The registered pointer leads to a member of this fixture and would dangle once the
        // case's object is destroyed.
        ServerLink::setClient(nullptr);
        AppInstaller::settings() = saved;
        // panel is still -1 when SetUp skipped or failed before the socket pair was made.
        if (panel >= 0) close(panel);
    }

    // Puts name.gz on the update server; the SHA-1 of the plain text.
    std::string publish(const std::string& name, const std::string& text) {
        const std::string plain = suiteDir->write("www/" + name, text);
        // -k keeps the plain file, which is then removed by hand, so the server holds name.gz
        // alone. The checksum returned is that of the unpacked text, so it can match only after
        // decompression.
        EXPECT_EQ(qvtest::run({"gzip", "-kf", plain}).exitCode, 0);
        std::filesystem::remove(plain);
        return sha1(text);
    }
    static std::string sha1(const std::string& text) {
        const auto d = Hash::hash(text, Hash::SHA1);
        return StringUtil::toHex(d.data(), d.size(), false);
    }

    void call(Handler handler, const std::string& cmd, const json& data) {
        const std::string text = data.dump();
        // task is raised before it is sent, so after the call it still holds the number of this
        // request and a case can compare a reply with it. The first request of a case has number
        // 301.
        feed(qvcptest::wire(cmd, text, ++task));
        QvcpConnection::runHandler(*received.back(), nullptr, handler, nullptr);
    }
    // The same from a thread of its own, as a job-queue worker runs it, while
    // this thread drives the loop that takes the process over.
    void callOffLoop(Handler handler, const std::string& cmd, const json& data) {
        const std::string text = data.dump();
        feed(qvcptest::wire(cmd, text, ++task));
        QvcpRequest* request = received.back();
        std::atomic<bool> done{false};
        std::thread worker([&] {
            QvcpConnection::runHandler(*request, nullptr, handler, nullptr);
            done = true;
        });
        // Joining at once would block the thread that runs the loop, and a handler waiting for the
        // loop would never end. The flag is atomic because the worker sets it while this thread
        // polls it.
        runUntil([&] { return done.load(); });
        worker.join();
    }
    // The next packet pushed to the panel.
    qvcptest::Packet pushed(double limit = 20) {
        qvcptest::Packet p;
        bool got = false;
        // Once a packet is taken, got short-circuits the condition and take is not called again. A
        // second packet that is already there thus stays in the reader for the next call, which
        // the time-out cases with their two answers need.
        runUntil([&] { return got = got || panelReader->take(p); }, limit);
        // EXPECT, because ASSERT cannot be used in a function that returns a value: after a
        // time-out the caller gets an empty packet and its own checks fail as well.
        EXPECT_TRUE(got);
        return p;
    }
    json getvars(const std::string& name, const json& extra = json::object()) {
        json data = {
            {"repo", repo}, {"name", name}, {"sha1", sha1(aipStub)}, {"user", u1->name()}, {"lang", "en"}};
        // update replaces keys that are already there, so extra can override user or sha1 as well
        // as add reqid. The default checksum is that of aipStub whatever the name, so another
        // installer needs its own.
        data.update(extra);
        return data;
    }
    json installPayload(const json& extra = json::object()) const {
        json data = {{"appid", 7},        {"user", u1->name()}, {"home", home},
                     {"appname", "blog"}, {"name", "app"},      {"lang", "en"}};
        // The merge is shallow: a "vars" object in extra goes in whole.
        data.update(extra);
        return data;
    }
    // Directory order is unspecified, which does no harm as long as the lists compared with it
    // hold at most one name.
    std::vector<std::string> cached() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(suiteDir->file("cache")))
            names.push_back(e.path().filename());
        return names;
    }

    static inline std::unique_ptr<qvtest::TempDir> suiteDir;
    static inline std::unique_ptr<clienttest::TestUser> u1;

    ProtocolClient link;
    int panel = -1;
    std::unique_ptr<qvcptest::PeerReader> panelReader;
    std::string home;
    curltest::Cert cert;
    std::unique_ptr<curltest::Peer> server;
    std::string repo;
    AppInstaller::Settings saved;
    uint32_t task = 300;
};

}  // namespace

TEST_F(AppInstallerTest, GetVarsFetchesVerifiesAndReportsTheVariables) {
    call(&AppInstaller::getVars, "wai.getvars.request", getvars("app", {{"reqid", 4242}}));
    const auto p = pushed();
    EXPECT_EQ(p.cmd, "wai.getvars.response");
    // A reqid in the request takes the place of the packet's task number in the answer. Without
    // one the answer carries the number of the request packet, as the failing fetches show.
    EXPECT_EQ(p.task, 4242u);
    // The stub's variable line is split at its tabs, in the order name, type, regex, title,
    // description, default.
    json var = {{"name", "db_name"},
                {"type", "string"},
                {"regex", "^[a-z]+$"},
                {"title", "Database"},
                {"description", "Name of the database"},
                {"default", "app"}};
    json expected = {{"status", true}};
    expected["data"] = {{"name", "app"}, {"vars", json::array({var})}};
    EXPECT_EQ(p.parsed(), expected) << p.data;
    EXPECT_EQ(qvtest::readFile(suiteDir->file("cache/app")), aipStub);
    struct stat st {};
    ASSERT_EQ(stat(suiteDir->file("cache/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    // The installer is the only entry, so neither the downloaded archive nor a temporary file was
    // left beside it.
    EXPECT_EQ(cached(), std::vector<std::string>{"app"});
}

TEST_F(AppInstallerTest, FailedFetchesCacheNothing) {
    // Thirty bytes hold the gzip header and the start of the data, so decompression begins and
    // then runs out of input; zlib's code for that is the -5 expected below.
    suiteDir->write("www/bad.gz", qvtest::readFile(suiteDir->file("www/app.gz")).substr(0, 30));
    // A body over the download bound, and a small archive that unpacks past
    // the installer bound.
    AppInstaller::settings().maxDownload = 64 << 10;
    // Each bound is hit alone. 200 KiB of noise hardly compress, so "big" passes 65536 bytes while
    // downloading although unpacked it would fit into 262144. "bomb", 1 MiB of one repeated byte,
    // shrinks to about a kilobyte, passes the download bound and exceeds the other on unpacking.
    // The fixed seed gives the same noise in each run.
    AppInstaller::settings().maxInstaller = 256 << 10;
    std::string noise(200 << 10, '\0');
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    const std::string bigSha1 = publish("big", noise);
    const std::string bombSha1 = publish("bomb", std::string(1 << 20, '\0'));
    struct Case {
        std::string name, sha1, detail;
    };
    // "big" and "bomb" carry their correct checksums, so that only the size can be the reason for
    // refusing them. "app" is the opposite: an intact archive asked for with the wrong checksum.
    const std::vector<Case> cases = {
        {"none", sha1(aipStub), "AppInstaller(download): Http error: 404: Not Found"},
        {"app", sha1("other"), "AppInstaller(download): checksum mismatch of installer app"},
        {"bad", sha1(aipStub), "Failed to gunzip received installer: Error while decompressing file (-5)"},
        {"big", bigSha1, "AppInstaller(download): installer big exceeds 65536 bytes"},
        {"bomb", bombSha1, "Failed to gunzip received installer: Decompressed data exceeds 262144 bytes"},
        {"../www/app", sha1(aipStub), "invalid name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        call(&AppInstaller::getVars, "wai.getvars.request", getvars(c.name, {{"sha1", c.sha1}}));
        const auto p = pushed();
        EXPECT_EQ(p.cmd, "wai.getvars.response");
        EXPECT_EQ(p.task, task);
        EXPECT_EQ(p.parsed(), json({{"status", false}, {"detail", c.detail}, {"reqid", task}}));
        EXPECT_EQ(cached(), std::vector<std::string>{});
    }
    // The maker's server must show a certificate of the agent's CA set.
    const auto other = curltest::makeCert(*suiteDir, "other");
    const std::string der = other.der();
    AppInstaller::setCaSet(std::vector<uint8_t>(der.begin(), der.end()));
    std::string error;
    // A certificate that does not verify ends in an exception, while the file URL below is refused
    // by the return value; callers have to handle both.
    EXPECT_THROW(AppInstaller::fetchInstaller(repo, "app", sha1(aipStub), suiteDir->file("cache/app"), error),
                 std::runtime_error);
    EXPECT_FALSE(AppInstaller::fetchInstaller("file:///etc", "passwd", "", suiteDir->file("cache/p"), error));
    EXPECT_EQ(cached(), std::vector<std::string>{});
}

TEST_F(AppInstallerTest, InstallRunsAsTheCustomerWithTheEnvironmentInOrder) {
    call(&AppInstaller::getVars, "wai.getvars.request", getvars("app"));
    ASSERT_EQ(pushed().parsed()["status"], true);
    // The customer's log is a link to a file of root's: it stays untouched.
    const std::string target = suiteDir->write("target", "keep");
    // If the log were opened through the link, "keep" would be changed or appended to; it is read
    // again after the install.
    ASSERT_EQ(symlink(target.c_str(), (home + "/logs/appinstall.log").c_str()), 0);

    // a_var and b_var are given out of order and come out sorted. "1bad", which begins with a
    // digit, does not reach the installer, and the "no" given for QV_PHP does not displace the
    // interpreter's path.
    const json payload = {
        {"appid", 7},           {"user", u1->name()},
        {"home", home},         {"appname", "blog"},
        {"name", "app"},        {"lang", "de"},
        {"dbhost", "db.local"}, {"dbname", "blog"},
        {"dbpasswd", "pw"},     {"vars", {{"b_var", "2"}, {"a_var", "1"}, {"1bad", "x"}, {"QV_PHP", "no"}}}};
    call(&AppInstaller::install, "wai.install.request", payload);
    const auto p = pushed();
    EXPECT_EQ(p.cmd, "wai.install.response");
    EXPECT_EQ(p.parsed(), json({{"appid", 7}, {"status", true}, {"url", "https://example.test/"}})) << p.data;

    const std::string appDir = home + "/apps/blog";
    // The stub copies /proc/self/environ, the environment as it was at exec, and the whole text is
    // compared. A variable leaking in from the agent or a changed order therefore fails the case
    // too.
    EXPECT_EQ(
        qvtest::readFile(appDir + "/env.txt"),
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/X11R6/bin\nQV_LANG=de\nQV_SRC=" +
            suiteDir->file("downloads") + "\nQV_DST=" + appDir +
            "\nQV_RUN_AS_USER=1\nQV_MYSQL_HOST=db.local\nQV_MYSQL_DB=blog\nQV_MYSQL_PW=pw\na_var=1\nb_var=2\n"
            "QV_PHP=" +
            aipPhp);
    EXPECT_EQ(qvtest::run({"stat", "-c", "%U %a", appDir + "/env.txt"}).out, u1->name() + " 644\n");
    EXPECT_EQ(qvtest::run({"stat", "-c", "%U %G %a", home + "/apps"}).out,
              u1->name() + " " + u1->name() + " 750\n");
    EXPECT_EQ(qvtest::run({"stat", "-c", "%U %a", appDir}).out, u1->name() + " 755\n");
    EXPECT_EQ(qvtest::readFile(target), "keep");

    // With a regular log the run is appended; uninstall removes the directory.
    ASSERT_EQ(unlink((home + "/logs/appinstall.log").c_str()), 0);
    json un = payload;
    un["repo"] = repo;
    un["sha1"] = sha1(aipStub);
    call(&AppInstaller::uninstall, "wai.uninstall.request", un);
    const auto u = pushed();
    EXPECT_EQ(u.cmd, "wai.uninstall.response");
    EXPECT_EQ(u.parsed(), json({{"appid", 7}, {"status", true}})) << u.data;
    // The stub's uninstall deletes env.txt only, so the directory itself must have been removed by
    // the agent.
    EXPECT_FALSE(std::filesystem::exists(appDir));
    EXPECT_NE(qvtest::readFile(home + "/logs/appinstall.log").find(" - blog (uninstall) ===\n"),
              std::string::npos);

    // No account but a customer runs an installer (it refused only uid 0:
    // PHP ran as daemon), and the refusal says why; nothing is made.
    ASSERT_EQ(std::filesystem::remove_all(home + "/apps") > 0, true);
    // The texts are compared as prefixes because the daemon message goes on with the host's own
    // UID range, which differs between systems.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"root", "'root' is not a customer account: uid 0"},
        {"daemon", "'daemon' is not a customer account: uid 1 is outside UID_MIN-UID_MAX ("},
        {"qv-no-such-user", "'qv-no-such-user' is not a customer account: no such account"},
        {"-r", "'-r' is not a customer account: not one plain path component"},
    };
    for (const auto& [name, why] : refused) {
        SCOPED_TRACE(name);
        json asOther = payload;
        asOther["user"] = name;
        json unOther = un;
        unOther["user"] = name;
        json varsOther = getvars("app");
        varsOther["user"] = name;
        call(&AppInstaller::install, "wai.install.request", asOther);
        const json installed = pushed().parsed();
        // rfind with position 0 can match at the very start only, so this means "begins with".
        EXPECT_EQ(installed.value("detail", "").rfind("Access denied: " + why, 0), 0u) << installed;
        EXPECT_EQ(installed["status"], false);
        call(&AppInstaller::uninstall, "wai.uninstall.request", unOther);
        const json uninstalled = pushed().parsed();
        EXPECT_EQ(uninstalled.value("detail", "").rfind("Access denied: " + why, 0), 0u) << uninstalled;
        call(&AppInstaller::getVars, "wai.getvars.request", varsOther);
        const auto vars = pushed();
        EXPECT_EQ(vars.cmd, "wai.getvars.response");
        EXPECT_EQ(vars.parsed().value("detail", "").rfind("Access denied: " + why, 0), 0u) << vars.data;
    }
    // The directory was removed before the loop, so one made by a refused request would show here.
    EXPECT_FALSE(std::filesystem::exists(home + "/apps"));
    json escape = payload;
    // Joined to the apps directory this would be home/apps/../x, that is home/x, which is the path
    // checked below.
    escape["appname"] = "../x";
    call(&AppInstaller::install, "wai.install.request", escape);
    EXPECT_EQ(pushed().parsed(), json({{"appid", 7}, {"status", false}, {"detail", "invalid appname"}}));
    EXPECT_FALSE(std::filesystem::exists(home + "/x"));
}

TEST_F(AppInstallerTest, TimedOutInstallerGetsBothResponses) {
    call(&AppInstaller::getVars, "wai.getvars.request", getvars("app"));
    ASSERT_EQ(pushed().parsed()["status"], true);
    // The stub looks for this file beside itself, so it must lie in the cache next to "app". It
    // and the short time-out come only after the first run, which has to succeed to fill the
    // cache.
    suiteDir->write("cache/app.sleep", "");
    AppInstaller::settings().getvarsTimeout = 0.3;
    call(&AppInstaller::getVars, "wai.getvars.request", getvars("app"));
    const auto first = pushed();
    EXPECT_EQ(first.task, task);
    EXPECT_EQ(first.parsed(), json({{"status", false}, {"detail", "Installer process timed out"}}));
    // The time-out is answered at once and the end of the killed run answers again; here both
    // report failure.
    const auto second = pushed();
    EXPECT_EQ(second.cmd, "wai.getvars.response");
    EXPECT_EQ(second.parsed()["status"], false);
}

// The installer ends at once, but what it left behind holds its output until
// the time-out: the panel takes the last answer, so the good outcome comes
// last.
TEST_F(AppInstallerTest, TimeOutAfterTheInstallerEndedAnswersBeforeTheCompletion) {
    // The stub prints its answer and exits, but the sleep it started keeps standard error open for
    // 30 seconds. The output thus does not end before the 5 second time-out, which sends the first
    // answer; the completion then reports the good result.
    suiteDir->write("cache/app.holder", "");
    // Long enough for the interpreter to end first on a loaded host.
    AppInstaller::settings().getvarsTimeout = 5;
    call(&AppInstaller::getVars, "wai.getvars.request", getvars("app"));
    const auto first = pushed();
    EXPECT_EQ(first.parsed(), json({{"status", false}, {"detail", "Installer process timed out"}}));
    const auto second = pushed();
    EXPECT_EQ(second.cmd, "wai.getvars.response");
    EXPECT_EQ(second.parsed()["status"], true) << second.parsed().dump();
}

TEST_F(AppInstallerTest, OneHundredAndOneRunsAllStart) {
    for (int i = 0; i < 101; ++i) {
        // The runs follow one another, each answer being taken before the next request. The case
        // thus shows that a finished run leaves nothing behind that would stop a later one from
        // starting.
        callOffLoop(&AppInstaller::getVars, "wai.getvars.request", getvars("app"));
        const auto p = pushed();
        ASSERT_EQ(p.parsed()["status"], true) << i << " " << p.data;
    }
}

// Root never writes a file the customer chose: the log is written as the
// customer, and only when it is the customer's own file with no other name.
TEST_F(AppInstallerTest, InstallLogThatIsNotTheCustomersOwnFileIsLeftAlone) {
    call(&AppInstaller::getVars, "wai.getvars.request", getvars("app"));
    ASSERT_EQ(pushed().parsed()["status"], true);
    const std::string log = home + "/logs/appinstall.log";
    // Each row defeats a weaker check. With mode 0666 the customer may write root's file, so
    // permission alone would let it through; her own file passes an ownership check and gives
    // itself away only by its link count of 2.
    struct Case {
        const char* what;
        mode_t mode;
        bool customersFile;
        bool hardLink;
    } cases[] = {
        {"hard link to root's private file", 0600, false, true},
        {"hard link to root's file anyone may write", 0666, false, true},
        {"hard link to another file of the customer", 0600, true, true},
        {"symbolic link to root's file anyone may write", 0666, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Target and log both lie under suiteDir because a hard link cannot cross file systems.
        const std::string target = suiteDir->write(c.customersFile ? "u1/keep" : "keep", "keep");
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        if (c.customersFile) {
            ASSERT_EQ(chown(target.c_str(), u1->uid(), u1->gid()), 0);
        }
        // The leading :: is needed: inside the fixture the plain name link is the ProtocolClient
        // member, which hides the system call.
        ASSERT_EQ(c.hardLink ? ::link(target.c_str(), log.c_str()) : ::symlink(target.c_str(), log.c_str()),
                  0);

        call(&AppInstaller::install, "wai.install.request", installPayload());
        EXPECT_EQ(pushed().parsed(),
                  json({{"appid", 7}, {"status", true}, {"url", "https://example.test/"}}));
        EXPECT_EQ(qvtest::readFile(target), "keep");
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        // An unchanged mode shows that no chmod went through the link either.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Both names must go before the next row, whose link would otherwise fail because the log
        // exists.
        ASSERT_EQ(unlink(log.c_str()), 0);
        ASSERT_EQ(unlink(target.c_str()), 0);
    }

    // A log of its own is made by the customer and written to.
    call(&AppInstaller::install, "wai.install.request", installPayload());
    EXPECT_EQ(pushed().parsed()["status"], true);
    // The link count of 1 is the "no other name" that the hard link rows lacked.
    EXPECT_EQ(qvtest::run({"stat", "-c", "%U %a %h", log}).out, u1->name() + " 644 1\n");
    EXPECT_NE(qvtest::readFile(log).find(" - blog (install) ===\nSTDERR:\ninstalling\nSTDOUT:\nOK\n"),
              std::string::npos);
}

// 6 MiB of output cost at most 1 MiB a stream: the head and the tail with a
// count of what was left out, and a response carries at most 64 KiB of each.
TEST_F(AppInstallerTest, FloodingInstallerOutputIsKeptToItsBound) {
    call(&AppInstaller::getVars, "wai.getvars.request", getvars("app"));
    ASSERT_EQ(pushed().parsed()["status"], true);
    // The variable reaches the stub through its environment. It exits with 0, so the failure comes
    // from the ERROR line alone, whose text after the colon becomes the detail.
    call(&AppInstaller::install, "wai.install.request", installPayload({{"vars", {{"QV_STUB_FLOOD", "1"}}}}));
    const auto p = pushed();
    ASSERT_EQ(p.cmd, "wai.install.response");
    const json r = p.parsed();
    EXPECT_EQ(r["status"], false);
    EXPECT_EQ(r["detail"], "flooded");
    // "ERROR:flooded\n" and the two closing lines are 14 bytes each, so standard output totals
    // 3145756 bytes and standard error 3145742.
    const size_t outTotal = 14 + (3u << 20) + 14, errTotal = (3u << 20) + 14;
    struct Stream {
        std::string member, head, tail;
        size_t total;
    } streams[] = {{"stdout", "ERROR:flooded\nooo", "ooEND-OF-STDOUT\n", outTotal},
                   {"stderr", "eee", "eeEND-OF-STDERR\n", errTotal}};
    const std::string logText = qvtest::readFile(home + "/logs/appinstall.log");
    // Both streams at their full bound, with 200 bytes to spare for the headings and the omission
    // marks.
    EXPECT_LE(logText.size(), 2 * AppInstaller::maxStreamBytes + 200);
    // In the log the mark must be followed by exactly half the bound. With 1 MiB a stream,
    // standard output leaves out 3145756 - 1048576 = 2097180 bytes, and after the mark come 524288
    // - 16 = 524272 letters "o" and the 16 bytes of the tail.
    for (const auto& s : streams) {
        SCOPED_TRACE(s.member);
        const std::string text = r[s.member];
        EXPECT_LE(text.size(), AppInstaller::maxResponseBytes);
        EXPECT_EQ(text.rfind(s.head, 0), 0u);
        ASSERT_GE(text.size(), s.tail.size());
        EXPECT_EQ(text.substr(text.size() - s.tail.size()), s.tail);
        const size_t marker = text.find(" bytes omitted ...]\n");
        ASSERT_NE(marker, std::string::npos);
        // The log keeps the whole bound of the stream.
        EXPECT_NE(
            logText.find(BoundedOutput::marker(s.total - AppInstaller::maxStreamBytes) +
                         std::string(AppInstaller::maxStreamBytes / 2 - s.tail.size(), s.tail[0]) + s.tail),
            std::string::npos);
    }
}

// An apps directory that is not the customer's (one of root's exchanged in
// for it) gets no application directory made in it for the customer, and
// keeps its owner and mode, even for an installer that does not exist.
TEST_F(AppInstallerTest, AppsDirectoryOfAnotherOwnerIsGivenNothing) {
    ASSERT_EQ(mkdir((home + "/apps").c_str(), 0700), 0);
    // Neither "none" nor another installer was fetched, yet the answer names the directory: it is
    // dealt with before a missing installer is noticed.
    call(&AppInstaller::install, "wai.install.request", installPayload({{"name", "none"}}));
    const auto p = pushed();
    EXPECT_EQ(p.cmd, "wai.install.response");
    EXPECT_EQ(p.parsed(), json({{"appid", 7},
                                {"status", false},
                                {"detail", "Failed to create apps directory: Operation not permitted"}}))
        << p.data;
    EXPECT_EQ(qvtest::run({"stat", "-c", "%U %a", home + "/apps"}).out, "root 700\n");
    EXPECT_FALSE(std::filesystem::exists(home + "/apps/blog"));
}

// An account named like a group it is not in (as a customer named "shadow"
// or "disk" would be) runs the installer with her own group and her
// supplementary groups: the group of her name (a privileged one, for all
// the agent knows) is never among them.
TEST_F(AppInstallerTest, InstallerRunsWithTheAccountsGroupsNotTheGroupNamedLikeIt) {
    // Groups and account both append the process id to their prefix, so "qvaig" gives the account
    // the name of the first group. The groups are declared before the account and so are removed
    // after it; groupdel refuses a group that is still some account's primary one.
    clienttest::TestGroup privileged("qvaig"), own("qvaio"), member("qvaim");
    ASSERT_TRUE(privileged.created() && own.created() && member.created());
    clienttest::TestUser named("qvaig", suiteDir->file("named"), {"-g", own.name(), "-G", member.name()});
    ASSERT_TRUE(named.created());
    ASSERT_EQ(named.name(), privileged.name());
    // The stub sends its ids back as a variable: the real, effective, saved and file system gid in
    // the title field, the supplementary groups in the description field.
    const std::string stub = R"PHP(<?php
$s = file_get_contents('/proc/self/status');
preg_match('/^Gid:\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)/m', $s, $g);
preg_match('/^Groups:[ \t]*(.*)$/m', $s, $sup);
echo "OK\n";
echo "ids\tstring\tx\t$g[1] $g[2] $g[3] $g[4]\t", trim($sup[1]), "\n";
)PHP";
    const std::string stubSha1 = publish("groups", stub);
    call(&AppInstaller::getVars, "wai.getvars.request",
         getvars("groups", {{"sha1", stubSha1}, {"user", named.name()}}));
    const json reply = pushed().parsed();
    ASSERT_EQ(reply["status"], true) << reply;
    const json& ids = reply["data"]["vars"][0];
    const std::string g = std::to_string(own.gid());
    EXPECT_EQ(ids["title"], g + " " + g + " " + g + " " + g) << reply;
    // The primary group is expected among the supplementary ones too, in ascending order. Sorting
    // happens on the numbers before they become text, so 999 stands before 1000, as a comparison
    // of strings would not have it.
    std::vector<gid_t> expected{own.gid(), member.gid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids["description"], std::to_string(expected[0]) + " " + std::to_string(expected[1])) << reply;
}
