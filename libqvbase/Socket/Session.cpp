/*
 * Keeps a session's language, fetched from the request on first use unless setLanguage() stored
 * one before.
 */
#include "Socket/Session.h"

#include "Socket/Request.h"
#include "Util/I18n.h"
#include "Util/StringUtil.h"

Session::Session(const Request& request) : _request(request) {}

const std::string& Session::getLanguage() const {
    // An empty answer counts as not stored, so the next call asks the request again.
    if (_language.empty()) _language = _request.getLanguage();
    return _language;
}

void Session::setLanguage(const std::string& language) {
    if (I18n::validLanguage(language)) _language = language;
}

const std::string& Session::getUserName() const {
    return StringUtil::emptyString;
}

const std::string& Session::getGroupName() const {
    return StringUtil::emptyString;
}
