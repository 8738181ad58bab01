/*
 * Runs the real client program with --diag and checks its whole output, its error log and its exit
 * code. The program reads its main script from a fixed place under /usr/lib, so a prepared script
 * is laid over that directory with an overlay mount. To keep the mount away from the host, the
 * outer test starts this test binary again inside a private mount namespace, and an environment
 * variable lets the inner test run there. The inner test then goes through a clean run, a failing
 * web detector and a failing SMTP detector.
 */
#include "Util/Versions.h"
#include "client/link/ClientVersion.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

namespace {

// The scripts of the end-to-end runs: one detector of each kind, and the
// places where a failure is put.
const char* const kDiagPeerScript = R"lua(
QV.distribution = {name = "debian", codename = "bookworm", family = "debian", version = "12",
                   description = "Debian GNU/Linux 12 (bookworm)"}
QVS.web = {}
QV.web = {detect = function() WEB_FAILURE return nil end}
QV.ftp = {detect = function() return {{type = "proftpd", binversion = "1.3.8", pkgversion = "1.3.8+dfsg-4"}} end}
QV.smtp = {detect = function() SMTP_FAILURE return nil end}
QV.spamassassin = {detect = function() return nil end}
QV.dkim = {detect = function() return nil end}
QV.popimap = {detect = function() return nil end}
QV.db = {detect = function() return nil end}
QV.dns = {detect = function() return nil end}
)lua";

// The end of the output for a script with no failure put in. Detectors that return nil leave only
// their heading, except SpamAssassin and OpenDKIM, which print NOT FOUND.
const char* const kDiagPeerLua =
    "Running Lua diagnostics...\n"
    "       Distribution name: 'debian'\n"
    "   Distribution codename: 'bookworm'\n"
    "     Distribution family: 'debian'\n"
    "    Distribution version: '12'\n"
    "Distribution description: 'Debian GNU/Linux 12 (bookworm)'\n"
    "Checking for web server software:\n"
    "Checking for FTP server software:\n"
    " - Found 'proftpd' FTP server\n"
    "   Version: '1.3.8'\n"
    "   Package version: '1.3.8+dfsg-4'\n"
    "Checking for SMTP server software:\n"
    " - SpamAssassin: NOT FOUND\n"
    " - OpenDKIM: NOT FOUND\n"
    "Checking for POP/IMAP server software:\n"
    "Checking for database server software:\n"
    "Checking for DNS server software:\n"
    "Done.\n"
    "\n";

// Puts Lua statements in place of the two markers; an empty string just removes the marker. The
// text lands before "return nil", so it must be a complete statement such as error('x'). The
// numbers 11 and 12 are the lengths of the marker names and must change with them.
std::string diagPeerScript(const std::string& web, const std::string& smtp) {
    std::string s = kDiagPeerScript;
    s.replace(s.find("WEB_FAILURE"), 11, web);
    s.replace(s.find("SMTP_FAILURE"), 12, smtp);
    return s;
}

// Runs "qvclient --diag" with `script` as /usr/lib/quelvane/lua/quelvane.lua,
// laid over the host's /usr/lib for this run only.
qvtest::CommandResult diagPeerRun(const std::string& script) {
    qvtest::TempDir dir;
    std::filesystem::create_directories(dir.file("quelvane/lua"));
    dir.write("quelvane/lua/quelvane.lua", script);
    // The leftmost lower directory wins, so the prepared script hides an installed one while the
    // rest of /usr/lib, shared libraries included, stays visible. Without an upper directory the
    // overlay cannot be written to.
    const std::string options = "lowerdir=" + dir.path() + ":/usr/lib";
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(mount("overlay", "/usr/lib", "overlay", MS_RDONLY, options.c_str()), 0) << strerror(errno);
    auto r = qvtest::run({QVCLIENT_BIN, "--diag"});
    // Unmounted before dir goes out of scope, and so that the next call again stacks on the host's
    // own /usr/lib and not on this overlay.
    EXPECT_EQ(umount2("/usr/lib", 0), 0) << strerror(errno);
    return r;
}

}  // namespace

TEST(DiagnosticsPeer, WholeReportInAPrivateMountNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("unshare");
    // Private propagation keeps mounts made inside from spreading back to the host. The filter
    // picks the inner test, and the last argument names the variable it looks for.
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "DiagnosticsMountNamespace.*", "QV_DIAG_MOUNTNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST(DiagnosticsMountNamespace, VersionsSectionsAndExitCodes) {
    // Run directly, the test would mount over the /usr/lib of the host itself, so it skips unless
    // the outer test started it.
    if (!getenv("QV_DIAG_MOUNTNS")) GTEST_SKIP() << "runs inside the mount namespace test";

    auto r = diagPeerRun(diagPeerScript("", ""));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string head = "Versions:\n  Quelvane " + std::string(ClientVersion::version) + " (build " +
                             ClientVersion::build + ", commit ";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The commit is not known here, so only its form is checked, nine lowercase hex digits. The
    // size check comes first because the substr calls rely on it.
    ASSERT_GT(r.out.size(), head.size() + 9);
    const std::string commit = r.out.substr(head.size(), 9);
    EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{9}"))) << commit;
    const std::string base = ")\n  libqvbase " + libqvbase::Versions::getVersion() + " (" +
                             libqvbase::Versions::getCommitHash() + ")\n";
    std::string rest = r.out.substr(head.size() + 9);
    ASSERT_EQ(rest.rfind(base, 0), 0u) << rest;
    // From here each matched piece is cut off the front of rest, so the next comparison with
    // position 0 also proves that nothing stands in between.
    rest = rest.substr(base.size());
    // The library lines, then an empty line and the OS section.
    for (const auto& [name, version] : libqvbase::Versions::getLibVersions()) {
        const std::string line = "  " + name + " " + version + "\n";
        ASSERT_EQ(rest.rfind(line, 0), 0u) << rest;
        rest = rest.substr(line.size());
    }
    EXPECT_EQ(rest.rfind("\nRunning OS diagnostics...\nFILE SYSTEMS:\n", 0), 0u) << rest;
    // The values under these headings depend on the host, so only their presence and order are
    // checked. A missing heading leaves the position alone, and the later ones are still looked
    // for.
    size_t at = 0;
    for (const char* heading :
         {"\nCPUs:\n", "\nCPU IDENTIFICATION:\n", "\nLOAD AVERAGE:\n", "\nMEMORY:\n", "\nINTERFACES:\n",
          "\nHOSTNAME:\n", "\nUPTIME:\n", "\nQUOTA for group 'root' at path /var/www: "}) {
        const size_t found = rest.find(heading, at);
        EXPECT_NE(found, std::string::npos) << heading << "\n" << rest;
        if (found != std::string::npos) at = found;
    }
    const std::string tail = std::string(kDiagPeerLua);
    // Keeps the unsigned subtraction below from wrapping around when the output is too short.
    ASSERT_GE(rest.size(), tail.size());
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
    EXPECT_EQ(r.err.find("ERR"), std::string::npos) << r.err;

    // A Lua error in the web detection: logged with its stack, no "Done.".
    r = diagPeerRun(diagPeerScript("error('web detection failed')", ""));
    // A failure in web detection ends the report and shows in the exit code; the SMTP failure
    // further down leaves it at 0.
    EXPECT_EQ(r.exitCode, 75) << r.out << r.err;
    EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Checking for FTP"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[ERR] LUA Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("web detection failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[ERR] LUA Stack: "), std::string::npos) << r.err;

    // A Lua error in the SMTP detection ends that detector only.
    r = diagPeerRun(diagPeerScript("", "error('smtp detection failed')"));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // This error is logged without the "LUA" word and the later sections still run, so "Done."
    // follows the DNS heading.
    EXPECT_NE(r.err.find("[ERR] Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("smtp detection failed"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Checking for SMTP server software:\n - SpamAssassin: NOT FOUND\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Checking for DNS server software:\nDone.\n"), std::string::npos) << r.out;
}
