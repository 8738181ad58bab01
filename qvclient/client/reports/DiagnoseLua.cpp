/*
 * Prints the Lua half of the diagnostics report. diagnoseLua runs a main script in a fresh Lua
 * state, then the detector functions take turns calling the detect functions found under the
 * global QV and printing the results, which reach them as JSON. The script has to run first,
 * because the detectors look up QV and QVS in that same state. Most detectors log their own errors
 * and let the next one go on; Lua errors from the distribution and web parts travel up to
 * diagnoseLua, which then gives false.
 */
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "client/reports/Diagnostics.h"
#include "common/lua/QvLua.h"
#include "common/lua/QvNamedMutex.h"
#include "common/lua/QvsTable.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

using json = nlohmann::json;

namespace Reports {

namespace {

constexpr const char* DIAG_LUA_DIRECTORY = "/usr/lib/quelvane/lua";

void luaDiagError(const char* what) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error: %s", what);
}

// Members of an object, elements of an array, nothing for null, else the
// value itself.
template <typename F>
void diagEachValue(const json& result, F f) {
    if (result.is_null()) return;
    if (result.is_structured()) {
        for (const auto& v : result) f(v);
    } else {
        f(result);
    }
}

// Throws json::out_of_range when the field is missing and json::type_error when it is null or
// otherwise no string. The callers rely on that: their handlers log it and end the detector.
std::string diagText(const json& entry, const char* field) {
    return entry.at(field).get<std::string>();
}

const char* diagYesNo(bool b) {
    return b ? "yes" : "no";
}

// Catches nothing, so each caller decides how far a Lua error spreads.
json diagDetected(QvLua& lua, const char* kind) {
    return QvLua::Ref(lua, "QV")[kind]["detect"].callFirst();
}

// The shape every server kind shares; `extra` adds the kind's own lines.
template <typename Extra>
void diagnoseServers(QvLua& lua, const char* kind, const char* heading, const char* suffix, Extra extra) {
    // One try block covers the heading and the whole list: if the second of three entries lacks a
    // version, the first stays printed, the second breaks off and the third is not reached.
    try {
        std::cout << heading << std::endl;
        diagEachValue(diagDetected(lua, kind), [&](const json& entry) {
            // diagEachValue also walks the members of an object, so a detector that returned one
            // bare entry instead of a list would arrive here as separate strings, each reported as
            // an error.
            if (!entry.is_object()) {
                std::cerr << "ERROR: expected table, got " << entry.type_name() << std::endl;
                return;
            }
            // The suffix brings the closing quote with it: type "x" and suffix "' FTP server"
            // print as Found 'x' FTP server.
            std::cout << " - Found '" << diagText(entry, "type") << suffix << std::endl;
            std::cout << "   Version: '" << diagText(entry, "binversion") << "'" << std::endl;
            std::cout << "   Package version: '" << diagText(entry, "pkgversion") << "'" << std::endl;
            extra(entry);
        });
    } catch (const std::runtime_error& e) {
        luaDiagError(e.what());
    } catch (const json::exception& e) {
        // json::exception derives from std::exception and not from std::runtime_error, so the
        // handler above does not catch it.
        luaDiagError(e.what());
    }
}

void diagNoExtra(const json&) {}

// For kinds whose detector gives one object instead of a list. Null and every other value that is
// no object count as not found.
void diagnosePackage(QvLua& lua, const char* kind, const char* name) {
    try {
        const json r = diagDetected(lua, kind);
        if (!r.is_object()) {
            std::cout << " - " << name << ": NOT FOUND" << std::endl;
            return;
        }
        std::cout << " - found " << name << " (package version: '" << diagText(r, "pkgversion") << "')"
                  << std::endl;
        std::cout << "   configured: " << diagYesNo(r.at("configured").get<bool>()) << std::endl;
    } catch (const std::runtime_error& e) {
        luaDiagError(e.what());
    } catch (const json::exception& e) {
        luaDiagError(e.what());
    }
}

void diagnosePhp(const json& entry) {
    const int64_t prio = jsonInteger(entry.at("prio"), "prio");
    std::cout << " - PHP " << diagText(entry, "version") << " " << (prio == 0 ? "[DEFAULT] " : "")
              << "(code='" << diagText(entry, "code") << "'";
    auto eol = entry.find("eol-date");
    // The date is optional: a missing key and an explicit null both leave it out, while a value
    // that is no string throws.
    if (eol != entry.end() && !eol->is_null()) std::cout << ", eol='" << eol->get<std::string>() << "'";
    std::cout << ")" << std::endl;
    const int64_t api = jsonInteger(entry.at("api"), "api");
    // api is a bit mask, bit 0 for CGI/FastCGI and bit 1 for FPM: 3 prints both blocks, 2 only the
    // FPM one.
    if (api & 1) std::cout << "   CGI/FastCGI: " << diagText(entry, "bin") << std::endl;
    if (api & 2) {
        // Looked up only when bit 1 is set, but then required: without it, or without its bin and
        // pool, at() throws and the web section ends there.
        const json& fpm = entry.at("fpm");
        std::cout << "   FPM: " << diagText(fpm, "bin") << std::endl;
        std::cout << "        pool config: " << diagText(fpm, "pool") << std::endl;
    }
    if (entry.contains("ini")) std::cout << "   default php.ini: " << diagText(entry, "ini") << std::endl;
}

// Handles no errors itself, so that diagnoseWeb can tell Lua errors from the rest in one place.
void diagnoseWebBody(QvLua& lua) {
    std::cout << "Checking for web server software:" << std::endl;
    diagEachValue(diagDetected(lua, "web"), [](const json& entry) {
        std::cout << " - Found '" << diagText(entry, "type") << "' web server" << std::endl;
        std::cout << "   Version: '" << diagText(entry, "binversion") << "'" << std::endl;
        std::cout << "   Package version: '" << diagText(entry, "pkgversion") << "'" << std::endl;
        auto modules = entry.find("modules");
        if (modules != entry.end() && modules->is_array()) {
            std::cout << "   Modules:";
            for (const auto& m : *modules) std::cout << " " << m.get<std::string>();
            std::cout << std::endl;
        }
    });

    const json php = QvLua::Ref(lua, "QVS")["web"]["phpVersions"].asJson();
    if (!php.is_null() && !(php.is_structured() && php.empty()))
        diagEachValue(php, [](const json& entry) { diagnosePhp(entry); });

    // push() puts the value on top of the Lua stack, where isNil(-1) looks at it. The guard is
    // created before the push so that the stack is restored however the function is left.
    QvLua::StackGuard guard(lua);
    QvLua::Ref cli = QvLua::Ref(lua, "QV")["web"]["PHPCLI"];
    cli.push();
    if (!lua.isNil(-1)) {
        std::cout << " - default PHP CLI: ";
        std::cout << cli.asString() << std::endl;
    }
}

void diagnoseDistribution(QvLua& lua) {
    // First the label, padded to 27 characters so that the values line up, then the key in
    // QV.distribution.
    static const char* const lines[][2] = {{"       Distribution name: '", "name"},
                                           {"   Distribution codename: '", "codename"},
                                           {"     Distribution family: '", "family"},
                                           {"    Distribution version: '", "version"},
                                           {"Distribution description: '", "description"}};
    for (auto& line : lines)
        std::cout << line[0] << QvLua::Ref(lua, "QV")["distribution"][line[1]].asString() << "'" << std::endl;
}

}  // namespace

void diagnoseWeb(QvLua& lua) {
    try {
        diagnoseWebBody(lua);
    } catch (const QvLua::exception&) {
        // This handler has to stand before the one for std::runtime_error, which would otherwise
        // swallow Lua errors here and let the report run on.
        throw;
    } catch (const std::runtime_error& e) {
        luaDiagError(e.what());
    } catch (const json::exception& e) {
        luaDiagError(e.what());
    }
}

void diagnoseFtp(QvLua& lua) {
    diagnoseServers(lua, "ftp", "Checking for FTP server software:", "' FTP server", diagNoExtra);
}

void diagnoseSmtp(QvLua& lua) {
    diagnoseServers(lua, "smtp", "Checking for SMTP server software:", "' SMTP server", [](const json& e) {
        std::cout << "   DANE/TLSA support: '" << diagYesNo(e.at("dane").get<bool>()) << "'" << std::endl;
        // Only a missing key prints NOT FOUND. A key that is there must hold a string, or diagText
        // throws and the entries after this one are lost.
        std::cout << "   ClamAV: '" << (e.contains("clamav") ? diagText(e, "clamav") : "NOT FOUND") << "'"
                  << std::endl;
        std::cout << "   Postgrey: '" << (e.contains("postgrey") ? diagText(e, "postgrey") : "NOT FOUND")
                  << "'" << std::endl;
    });
}

void diagnoseSpamAssassin(QvLua& lua) {
    diagnosePackage(lua, "spamassassin", "SpamAssassin");
}

void diagnoseDkim(QvLua& lua) {
    diagnosePackage(lua, "dkim", "OpenDKIM");
}

void diagnosePopImap(QvLua& lua) {
    diagnoseServers(lua, "popimap", "Checking for POP/IMAP server software:", "' POP/IMAP server",
                    diagNoExtra);
}

void diagnoseDb(QvLua& lua) {
    diagnoseServers(lua, "db", "Checking for database server software:", "' database server", diagNoExtra);
}

void diagnoseDns(QvLua& lua) {
    diagnoseServers(lua, "dns", "Checking for DNS server software:", "' DNS server", [](const json& e) {
        // features is a bit mask with DNSSEC in bit 0: 5 prints yes, 4 prints no.
        std::cout << "   DNSSEC support: " << diagYesNo(jsonInteger(e.at("features"), "features") & 1)
                  << std::endl;
    });
}

bool diagnoseLua() {
    return diagnoseLua(std::string(DIAG_LUA_DIRECTORY) + "/" + "quelvane.lua");
}

bool diagnoseLua(const std::string& mainScript) {
    std::cout << "Running Lua diagnostics..." << std::endl;
    try {
        // Local to the try block, so the Lua state is already destroyed when qvs_cleanup() and
        // qv_mutex_cleanup() run.
        QvLua lua;
        lua.runFile(mainScript);
        diagnoseDistribution(lua);
        diagnoseWeb(lua);
        diagnoseFtp(lua);
        diagnoseSmtp(lua);
        diagnoseSpamAssassin(lua);
        diagnoseDkim(lua);
        diagnosePopImap(lua);
        diagnoseDb(lua);
        diagnoseDns(lua);
    } catch (const QvLua::exception& e) {
        // Has to come before the std::exception handler, which would catch the same object but has
        // no access to its traceback.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "LUA Error: %s", e.what());
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "LUA Stack: " + e.traceback);
        return false;
    } catch (const std::exception& e) {
        luaDiagError(e.what());
        return false;
    }
    qvs_cleanup();
    qv_mutex_cleanup();
    // True says that each detector had its turn, not that each succeeded: errors they caught
    // themselves are only in the log.
    return true;
}

}  // namespace Reports
