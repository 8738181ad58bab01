/*
 * Reports the library's own version and, for most dependencies, the version compiled against
 * beside the one running, which differ when a shared library was replaced after the build.
 * getLibVersions() takes the deferred map and overwrites its empty cURL entry. Running versions
 * are asked of the libraries themselves.
 */
#include "Util/Versions.h"

#include "DB/db.h"

#include <curl/curl.h>
#include <ev.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <sqlite3.h>
#include <zlib.h>
// Must stand before pcre2.h, which needs the code unit width to name its functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#ifndef QV_COMMIT_HASH
#define QV_COMMIT_HASH "00000000"
#endif
// The build names the library's file and SONAME after the same version.
#ifndef QVBASE_VERSION
#error "QVBASE_VERSION comes from the build"
#endif

namespace {

// Two steps, so that the argument is expanded first: QV_STR(PCRE2_MAJOR) gives "10" where QV_STR2
// alone would give "PCRE2_MAJOR".
#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)

std::string built(const std::string& compiled, const std::string& running) {
    return compiled + " (runtime: " + running + ")";
}

// Version number without the release date that follows it.
const std::string& pcreRuntime() {
    static const std::string version = [] {
        char buf[64] = {0};
        if (pcre2_config(PCRE2_CONFIG_VERSION, buf) < 0) return std::string();
        std::string v(buf);
        // A text of "10.42", a space and a date is cut to "10.42"; without a space find() gives
        // npos and the whole text stays.
        return v.substr(0, v.find(' '));
    }();
    return version;
}

}  // namespace

namespace libqvbase::Versions {

std::string getVersion() {
    return QVBASE_VERSION;
}

std::string getCommitHash() {
    return QV_COMMIT_HASH;
}

std::map<std::string, std::string> getLibVersions() {
    std::map<std::string, std::string> v = getLibVersionsDeferred();
    v["cURL"] = getCurlVersion();
    return v;
}

std::string getCurlVersion() {
    return built(LIBCURL_VERSION, curl_version());
}

std::map<std::string, std::string> getLibVersionsDeferred() {
    std::map<std::string, std::string> v;
    v["OpenSSL"] = built(OPENSSL_VERSION_STR, OpenSSL_version(OPENSSL_VERSION_STRING));
    v["PCRE"] = built(QV_STR(PCRE2_MAJOR) "." QV_STR(PCRE2_MINOR), pcreRuntime());
    v["SQLite"] = built(SQLITE_VERSION, sqlite3_libversion());
    v["cURL"] = std::string();
    v["libdb"] = db_lib_version();
    v["libev"] = std::to_string(ev_version_major()) + "." + std::to_string(ev_version_minor());
    v["zlib"] = built(ZLIB_VERSION, zlibVersion());
    return v;
}

}  // namespace libqvbase::Versions
