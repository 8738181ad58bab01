/*
 * Answers a request with one HTML page. A constructor takes the template text or loads it from a
 * CDB, the setters collect values and policy sources, and render() sends the policy header, fills
 * the placeholders and hands the page to the response. Everything must therefore be set before
 * render(), which also uses up the template.
 */
#include "Http/HtmlPage.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "Http/HtmlElement.h"
#include "Http/HttpException.h"
#include "Http/HttpRequest.h"
#include "Util/CdbCache.h"
#include "Util/I18n.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

namespace Html {

namespace {

// The page builder's own log category; it has no registered name.
constexpr Log::Category pageCategory = static_cast<Log::Category>(4);

}  // namespace

const std::string Page::builtinTemplate =
    "<!doctype html>\n"
    "<html lang=\"{{LANG}}\"{{RTLDIR}}>\n"
    "  <head>\n"
    "    <title>{{TITLE}}</title>\n"
    "  </head>\n"
    "  <body>\n"
    "    <h1>{{TITLE}}</h1>\n"
    "  </body>\n"
    "</html><!--built-in-->\n";

Page::Page(HttpRequest& request, const std::string& language, std::string templateText)
    : HttpResponse(request), _language(language), _template(std::move(templateText)) {}

Page::Page(HttpRequest& request, const std::string& language, const std::string& cdbFile,
           const std::string& templateName)
    : HttpResponse(request), _language(language) {
    QV_LOG(Log::DEBUG, pageCategory, "Opening CDB: " + cdbFile);
    Cdb* cdb = CdbCache::get(cdbFile);
    std::string key = "res/" + templateName;
    QV_LOG(Log::DEBUG, pageCategory, "Loading template: " + key);
    // The override stays inside <cdb>.d: getOverride refuses other names.
    std::ifstream override = cdb->getOverride(templateName);
    // An override wins outright and the CDB is not searched. If the file is empty, _template stays
    // empty and render() falls back to the built-in template.
    if (override.is_open()) {
        _template.assign(std::istreambuf_iterator<char>(override), std::istreambuf_iterator<char>());
        return;
    }
    std::string_view value = cdb->find(key);
    // Absence is told by a null pointer, not by a length of zero.
    if (!value.data())
        throw Http::exception(Http::NOT_FOUND, std::string(I18n::gettext(language, "Template not found:")) +
                                                   " " + templateName);
    _template.assign(value.data(), value.size());
}

void Page::addCspFrame(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        QV_LOG(Log::WARNING, Log::Category::Default,
               "Invalid cspFrame URL (missing/unknown protocol): " + url);
        return;
    }
    size_t start = scheme + 3;
    size_t slash = url.find('/', start);
    size_t at = url.find('@', start);
    // User information ends at an at sign before the path.
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) start = at + 1;
    // With scheme ws, user u, host h, port 81 and path /p, start moves from 5 to 7, slash is 11
    // and the source becomes h:81. An at sign after the slash belongs to the path and moves
    // nothing.
    std::string source = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (std::find(_cspFrames.begin(), _cspFrames.end(), source) == _cspFrames.end())
        _cspFrames.push_back(std::move(source));
}

// In a Content-Security-Policy a specific directive replaces default-src for its kind, so
// script-src and style-src must repeat 'self'. frame-src does not: once a frame source is added,
// the page's own origin can be framed only if it is added too.
std::string Page::policy() const {
    std::string p = "default-src 'self'";
    if (!_cspFrames.empty()) {
        p += "; frame-src";
        for (auto& s : _cspFrames) p += " " + s;
    }
    if (!_cspScripts.empty()) {
        p += "; script-src 'self'";
        // Hashes, nonces and keywords need the single quotes. A host name would not work here,
        // since hosts are written unquoted, as in frame-src.
        for (auto& s : _cspScripts) p += " '" + s + "'";
    }
    if (!_cspStyles.empty()) {
        p += "; style-src 'self'";
        for (auto& s : _cspStyles) p += " '" + s + "'";
    }
    p += "; connect-src 'self' " + request().getServerUrl("ws");
    p += "; img-src 'self' data:";
    return p;
}

void Page::render(const Element* root) {
    std::string page = std::move(_template);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    _template.clear();
    if (page.empty()) page = builtinTemplate;
    contentType("text/html; charset=utf8");
    addHeader("Content-Security-Policy", policy());

    // Fills the template only; the policy allows the nonce only if the caller also added it as a
    // source. The order of these steps matters, because each one scans the values inserted before
    // it: {{PREFIX}} inside a title is still replaced, {{LANG}} is not.
    StringUtil::replaceAll("{{CSPNONCE}}", _cspNonce, page);
    StringUtil::replaceAll("{{HASH}}", _resourceHash, page);
    StringUtil::replaceAll("{{LANG}}", _language, page);
    StringUtil::replaceAll("{{RTLDIR}}", I18n::isRTL(_language) ? " dir=\"rtl\"" : "", page);
    StringUtil::replaceAll("{{TITLE}}", _title, page);
    StringUtil::replaceAll("{{PREFIX}}", _urlPrefix, page);

    std::string content;
    if (root) {
        size_t estimate = root->size();
        content.reserve(estimate);
        root->render(content);
        if (estimate < content.size())
            QV_LOG(Log::DEBUG, pageCategory, "Page: calculated size: %zi; real size: %zi", estimate,
                   content.size());
    }
    // Last, so that nothing in the content is taken for a placeholder.
    StringUtil::replaceAll("{{CONTENT}}", content, page);
    add(page);
}

}  // namespace Html
