/*
 * Serves console programs in two independent parts. The static half reads character set and
 * language from the locale once, on first request, and utf8ToLocal passes UTF-8 texts through a
 * converter kept per character set. Frontend keeps only its catalogue domain and bracket style;
 * its configuration loader hands problems back as text instead of printing them.
 */
#include "Util/Cli.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

std::string Cli::_charset;
std::string Cli::_language;
bool Cli::_initialized = false;
std::map<std::string, Cli::IConvHandler> Cli::_iconvMap;

namespace {
const iconv_t noConverter = reinterpret_cast<iconv_t>(-1);
}

Cli::IConvHandler::IConvHandler(std::string charset) {
    if (charset == "UTF-8") return;
    // With this suffix iconv approximates characters the target lacks instead of failing on them.
    // The log line below shows the name with the suffix.
    charset += "//TRANSLIT";
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    if (cd == noConverter) {
        if (errno == EINVAL)
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, gettext("output charset '%s' not supported"),
                         charset.c_str());
        else
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, gettext("can't initialize charset conversion"));
        return;
    }
    // Set only on success, so a null _cd means pass-through for convert() and nothing to close for
    // the destructor.
    _cd = cd;
}

Cli::IConvHandler::~IConvHandler() {
    if (_cd) iconv_close(static_cast<iconv_t>(_cd));
}

std::string Cli::IConvHandler::convert(const std::string& text) {
    if (!_cd) return text;
    iconv_t cd = static_cast<iconv_t>(_cd);
    // Start from the initial shift state, whatever a failed call left behind.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Four output bytes per input byte; a result that still does not fit makes iconv fail and the
    // input is returned whole, never a partial conversion. For "é" to ISO-8859-1, 2 input bytes
    // give 8 of room, 1 is written, 7 stay left, and the resize below cuts to 1.
    std::string out(text.size() * 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) return text;
    // Stateful targets end with a return to the initial state.
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) return text;
    out.resize(out.size() - outLeft);
    return out;
}

// A later call picks up a changed locale; converters stay valid because they are keyed by
// character set.
void Cli::loadLocale() {
    const char* charset = nl_langinfo(_NL_IDENTIFICATION_CODESET);
    _charset = charset && *charset ? charset : "ANSI_X3.4-1968";
    const char* language = nl_langinfo(_NL_ADDRESS_LANG_AB);
    _language = language && *language ? language : "en";
    _initialized = true;
}

std::string Cli::getCharset() {
    if (!_initialized) loadLocale();
    return _charset;
}

std::string Cli::getLanguage() {
    if (!_initialized) loadLocale();
    return _language;
}

std::string Cli::utf8ToLocal(const std::string& text) {
    std::string charset = getCharset();
    if (charset == "UTF-8") return text;
    // Builds the handler in place, as it cannot be copied. One that failed to open is kept too, so
    // its failure is logged once per character set.
    auto it = _iconvMap.try_emplace(charset, charset).first;
    return it->second.convert(text);
}

std::ostream& Cli::error(const std::string& msg) {
    std::cerr << "\033[31m" << gettext("Error:") << "\033[0m " << msg << "\n";
    std::cerr.flush();
    return std::cerr;
}

std::string Cli::unknownOption(int optopt, const char* arg) {
    if (optopt == 0) return arg + 1;
    if (isprint(optopt)) return std::string(1, char(optopt));
    char hex[8];
    // The mask keeps the number to two digits: 195 becomes \xc3.
    snprintf(hex, sizeof hex, "\\x%02x", unsigned(optopt) & 0xff);
    return hex;
}

const char* Cli::Frontend::tr(const char* text) const {
    return dgettext(_domain, text);
}

std::string Cli::Frontend::withArg(const char* format, const std::string& value) const {
    std::string text = tr(format);
    StringUtil::replaceAll("%s", value, text);
    return text;
}

void Cli::Frontend::error(const std::string& program, const std::string& message) const {
    const bool tty = isatty(STDERR_FILENO);
    const char* on = tty ? "\033[31m" : "";
    const char* off = tty ? "\033[0m" : "";
    if (_red == Red::AroundBrackets)
        fprintf(stderr, "%s[%s]%s %s: %s\n", on, tr("ERROR"), off, program.c_str(), message.c_str());
    else
        fprintf(stderr, "[%s%s%s] %s: %s\n", on, tr("ERROR"), off, program.c_str(), message.c_str());
    fflush(stderr);
}

std::optional<Log::level_t> Cli::Frontend::loadConfiguration(
    const std::string& path, const std::vector<Configuration::cfgItems>& items, std::string& problem) const {
    bool loaded = false;
    try {
        loaded = Configuration::load(path, items, false);
    } catch (const std::exception& e) {
        // Stored where getLastError() reads it, so a throw and a plain false share the message
        // below.
        Configuration::_lastError = e.what();
    }
    if (!loaded) {
        problem = StringUtil::sprintf(tr("Error while loading configuration from '%s': %s"), path.c_str(),
                                      Configuration::getLastError().c_str());
        return std::nullopt;
    }
    const std::string& levelName = (*cfg)["log_level"];
    auto level = Log::logLevelNames.find(levelName);
    if (level == Log::logLevelNames.end()) {
        problem = withArg("Invalid log_level: %s", levelName);
        return std::nullopt;
    }
    return level->second;
}
