#pragma once

#include <map>
#include <string>
#include <vector>

// Translation into a language chosen per call, from catalogues laid out as
// <dir>/<language>/LC_MESSAGES/<domain>.mo. Not locked: all calls happen on
// one thread at a time; returned texts may be read by any thread until
// cleanup(). Nothing here throws for a missing or bad catalogue.
class I18n {
public:
    I18n() = delete;

    static void bindTextDomain(const char* domain, const std::string& dir);
    static void addLanguage(const std::string& language);
    static bool validLanguage(const std::string& language);
    // Ascending.
    static std::vector<std::string> getLanguages();
    static bool isRTL(const std::string& language);

    // The translation, or id itself.
    static const char* gettext(const std::string& language, const char* id);
    // The form for count; without a translation the singular for 1 and the
    // plural otherwise.
    static const char* ngettext(const std::string& language, const char* singular, const char* plural,
                                int count);
    // ngettext() used as a printf format with count as its one argument. A
    // translated form that is not a safe format for one int falls back to
    // the untranslated form.
    static std::string ngettextf(const std::string& language, const char* singular, const char* plural,
                                 int count);
    // Closes every catalogue (I18nCache::clearCache).
    static void cleanup();

    static std::string _domainName;
    static std::string _dirName;
    static std::string _defaultLanguage;
    static std::map<std::string, bool> _languages;

private:
    static std::string catalogue(const std::string& language);
};
