#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

class QvLua;
struct hostinfo_handle;

// The diagnostics report of "qvclient --diag" on standard output: versions,
// everything the host-information library reads, the quota probe, and the
// server software the Lua scripts detect. Failures of single items go to
// standard error (host information) or the log (Lua) and the report goes on.
// Threads: the program's one thread, before anything else runs.

// The whole report; the extra map adds lines to the version block. True when
// the Lua section ran to its end ("Done." is printed then).
bool runDiagnostics(const std::map<std::string, std::string>& extraVersions);

// The report's sections, also run on their own by the tests.
namespace Reports {

// Every file system, CPU counter, CPU figure, interface and host name the
// library gives, none left out. The overload reads through `h` (a handle
// pointed at fixture files) and leaves it open.
void diagnoseOs();
void diagnoseOs(hostinfo_handle* h);
// «3 days, 04:05:06».
std::string diagnoseUptimeText(long seconds);
// Group quota of "root" on the file system of /var/www.
void diagnoseQuota();

// The distribution and the detected server software, from the main script
// at /usr/lib/quelvane/lua/quelvane.lua (the overload: another script). A
// Lua error outside a single detector (the main script, the distribution,
// the web detection) logs "LUA Error:" and "LUA Stack:" and gives false.
bool diagnoseLua();
bool diagnoseLua(const std::string& mainScript);
// One detector each, in the report's order. An error inside one (a Lua
// error, an entry field of another type) logs "Error: ..." and ends that
// detector only; diagnoseWeb passes Lua errors on.
void diagnoseWeb(QvLua& lua);
void diagnoseFtp(QvLua& lua);
void diagnoseSmtp(QvLua& lua);
void diagnoseSpamAssassin(QvLua& lua);
void diagnoseDkim(QvLua& lua);
void diagnosePopImap(QvLua& lua);
void diagnoseDb(QvLua& lua);
void diagnoseDns(QvLua& lua);

}  // namespace Reports

// The application information crash reports carry: exactly "name", "app",
// "version", "buildId" (a string), "libqvbase", "libs", "distFamily", "arch".
nlohmann::json buildAppInfo(const std::string& app);
