/*
 * Decides between the caller's own text and a catalogue entry. Until bindTextDomain() has set both
 * directory and domain, lookups give the caller's text, as do those in the default language apart
 * from symbolic gettext() ids. Other lookups build a path and ask I18nCache for the opened file.
 * ngettextf() also checks the chosen text before formatting with it.
 */
#include "Util/I18n.h"

#include "Util/I18nCache.h"
#include "Util/StringUtil.h"

#include <cctype>
#include <cstring>

std::string I18n::_domainName;
std::string I18n::_dirName;
std::string I18n::_defaultLanguage = "en";
// Only the keys matter to validLanguage() and getLanguages(); neither reads the bool.
std::map<std::string, bool> I18n::_languages = {{"en", true}};

namespace {

// Catalogues are outside input: a translated format may hold at most one
// conversion, and it must take an int.
bool safeIntFormat(const char* f) {
    int conversions = 0;
    for (; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == '%') continue;
        while (*f && strchr("-+ #0'", *f)) ++f;
        while (isdigit(static_cast<unsigned char>(*f))) ++f;
        if (*f == '.') {
            ++f;
            while (isdigit(static_cast<unsigned char>(*f))) ++f;
        }
        // strchr also matches the terminating NUL, hence the separate test for the end of the
        // text. "%5d" passes, while "%s", "%ld" and "%*d" are refused here.
        if (!*f || !strchr("diouxXc", *f)) return false;
        if (++conversions > 1) return false;
    }
    return true;
}

}  // namespace

void I18n::bindTextDomain(const char* domain, const std::string& dir) {
    _domainName = domain ? domain : "";
    _dirName = dir;
}

void I18n::addLanguage(const std::string& language) {
    _languages[language] = true;
}

bool I18n::validLanguage(const std::string& language) {
    return _languages.count(language) != 0;
}

std::vector<std::string> I18n::getLanguages() {
    std::vector<std::string> out;
    for (const auto& l : _languages) out.push_back(l.first);
    return out;
}

bool I18n::isRTL(const std::string& language) {
    return language == "ar";
}

std::string I18n::catalogue(const std::string& language) {
    return _dirName + "/" + language + "/LC_MESSAGES/" + _domainName + ".mo";
}

const char* I18n::gettext(const std::string& language, const char* id) {
    // Ids starting with '_' are symbolic and need the catalogue even in the
    // language the ids are written in.
    if (language == _defaultLanguage && id[0] != '_') return id;
    if (_dirName.empty() || _domainName.empty()) return id;
    I18nFile* file = I18nCache::get(catalogue(language));
    return file ? file->gettext(id) : id;
}

const char* I18n::ngettext(const std::string& language, const char* singular, const char* plural, int count) {
    const char* fallback = count == 1 ? singular : plural;
    // Unlike in gettext(), ids starting with '_' get no catalogue lookup in the default language.
    if (language == _defaultLanguage || _dirName.empty() || _domainName.empty()) return fallback;
    I18nFile* file = I18nCache::get(catalogue(language));
    if (!file) return fallback;
    const char* t = file->ngettext(singular, plural, count);
    return t ? t : fallback;
}

std::string I18n::ngettextf(const std::string& language, const char* singular, const char* plural,
                            int count) {
    const char* fmt = ngettext(language, singular, plural, count);
    // For count 3, a translated "%s Dateien" gives way to the plural "%d files". The caller's form
    // is then checked as well and, if it fails too, returned unformatted.
    if (!safeIntFormat(fmt)) fmt = count == 1 ? singular : plural;
    if (!safeIntFormat(fmt)) return fmt;
    return StringUtil::sprintf(fmt, count);
}

void I18n::cleanup() {
    // Texts obtained from a catalogue dangle after this. The bound names stay, so the next lookup
    // opens its file again.
    I18nCache::clearCache();
}
