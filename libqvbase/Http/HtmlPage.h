#pragma once

#include <string>
#include <vector>

#include "Http/HttpResponse.h"

class HttpRequest;

namespace Html {

class Element;

// A complete HTML page as the answer to a request: an element tree rendered
// into a template ({{CSPNONCE}}, {{HASH}}, {{LANG}}, {{RTLDIR}}, {{TITLE}},
// {{PREFIX}}, {{CONTENT}}), with a Content-Security-Policy that lists the
// frame, script and style sources the page declared.
//
// Threads: one thread at a time, like the request it answers. The language
// string is the caller's and must outlive the page; render() runs once.
class Page : public HttpResponse {
public:
    // An empty template selects the built-in one.
    Page(HttpRequest& request, const std::string& language, std::string templateText);
    // The template "res/<name>" of the CDB file, or its override file.
    // Throws Http::exception 404 when neither exists, and the CDB layer's
    // runtime error when the file cannot be read.
    Page(HttpRequest& request, const std::string& language, const std::string& cdbFile,
         const std::string& templateName);
    ~Page() override = default;

    // None of these escapes its value.
    void setCspNonce(std::string nonce) { _cspNonce = std::move(nonce); }
    void setResourceHash(std::string hash) { _resourceHash = std::move(hash); }
    void setTitle(std::string title) { _title = std::move(title); }
    void setUrlPrefix(std::string prefix) { _urlPrefix = std::move(prefix); }

    // Sources as given (Script::getCspHash for instance); quoted in the
    // header, duplicates kept.
    void addCspScript(std::string source) { _cspScripts.push_back(std::move(source)); }
    void addCspStyle(std::string source) { _cspStyles.push_back(std::move(source)); }
    // Host and port of url, once; a URL without "://" is logged and ignored.
    void addCspFrame(const std::string& url);

    // Fills the template and the policy header; root (may be null) stays
    // the caller's.
    void render(const Element* root);

    static const std::string builtinTemplate;

private:
    std::string policy() const;

    std::string _cspNonce;
    std::string _resourceHash;
    std::string _title;
    std::string _urlPrefix;
    const std::string& _language;
    std::string _template;
    std::vector<std::string> _cspFrames;
    std::vector<std::string> _cspScripts;
    std::vector<std::string> _cspStyles;
};

}  // namespace Html
