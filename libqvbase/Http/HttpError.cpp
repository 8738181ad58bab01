/*
 * Builds a complete error response while the object is being constructed, so the caller can pass
 * it straight to answer(). The constructor sets the status and then runs exactly one of two
 * renderers, which takes title and default description from the shared status tables, sets the
 * headers and adds the body. The caller's message reaches both forms, but the structured details
 * only the JSON one. The HTML form works on a private copy of the static template and fills its
 * placeholders one after the other.
 */
#include "Http/HttpError.h"

#include "Http/HttpRequest.h"
#include "Util/StringUtil.h"

std::string HttpError::errorTemplate =
    "<!DOCTYPE html>\n"
    "<html lang=\"###LANG###\">\n"
    "  <head>\n"
    "    <title>###CODE### - ###TITLE###</title>\n"
    "    <style>\n"
    ":root {\n"
    "  --text-default: #333333;\n"
    "  --text-headers: #444444;\n"
    "  --background-page: #F3F3F3;\n"
    "}\n"
    "body {\n"
    "  font-family: Tahoma, Geneva, sans-serif;\n"
    "  color: var(--text-default);\n"
    "  background: var(--background-page);\n"
    "}\n"
    "h1 {\n"
    "  color: var(--text-headers);\n"
    "}\n"
    "svg {\n"
    "  fill: var(--text-default);\n"
    "  position:absolute;\n"
    "  left:0px;\n"
    "  top:10px;\n"
    "  width:64px;\n"
    "  height:64px;\n"
    "}\n"
    "#main {\n"
    "  position: absolute;\n"
    "  top: 33%;\n"
    "  left: 50%;\n"
    "  -moz-transform: translateX(-50%) translateY(-33%);\n"
    "  -webkit-transform: translateX(-50%) translateY(-33%);\n"
    "  transform: translateX(-50%) translateY(-33%);\n"
    "  padding-left: 80px;\n"
    "}\n"
    "    </style>\n"
    "  </head>\n"
    "  <body>\n"
    "    <div id=\"main\">\n"
    // A window with a title bar and three dots, a crossed-out circle below.
    "      <svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"
    "<path d=\"M8 4h48a4 4 0 0 1 4 4v8H4V8a4 4 0 0 1 4-4z\"/>"
    "<path style=\"fill:var(--background-page)\" d=\"M11 8a2 2 0 1 1 0 4a2 2 0 1 1 0-4z\"/>"
    "<path style=\"fill:var(--background-page)\" d=\"M17 8a2 2 0 1 1 0 4a2 2 0 1 1 0-4z\"/>"
    "<path style=\"fill:var(--background-page)\" d=\"M23 8a2 2 0 1 1 0 4a2 2 0 1 1 0-4z\"/>"
    "<path d=\"M4 16h4v30h48V16h4v30a4 4 0 0 1-4 4H8a4 4 0 0 1-4-4z\"/>"
    "<path fill-rule=\"evenodd\" d=\"M32 21a10 10 0 1 1 0 20a10 10 0 1 1 0-20z"
    "M26 27l2-2 4 4 4-4 2 2-4 4 4 4-2 2-4-4-4 4-2-2 4-4z\"/>"
    "</svg>\n"
    "      <h1>###TITLE###</h1>\n"
    "      <p>###DESCRIPTION###</p>\n"
    "    </div>\n"
    "  </body>\n"
    "</html>\n";

HttpError::HttpError(HttpRequest& request, Http::Status status, const std::string& message,
                     const json& details)
    : HttpResponse(request) {
    // Both renderers rely on the status being set here; they use their status argument only for
    // the texts and the number shown in the body.
    setStatus(status);
    // Only this exact value: a list or parameters mean a browser-like client.
    if (request.getHeader("accept") == "application/json")
        renderJson(request, status, message, details);
    else
        renderHtml(request, status, message);
}

void HttpError::renderJson(const HttpRequest& request, Http::Status status, const std::string& message,
                           const json& details) {
    // Look both texts up first: an unknown status fails before anything is set.
    const std::string& title = Http::statusTitles.at(status);
    // The references point into the tables, so nothing is copied; at() throws for a missing status
    // instead of inserting an empty entry.
    const std::string& description = Http::statusDescriptions.at(status);
    contentType("application/problem+json");
    addHeader("Content-Language", "en");
    addHeader("Content-Security-Policy", "frame-ancestors 'none';");
    addHeader("Cache-Control", "no-store");
    json body = json::object();
    body["success"] = false;
    body["status"] = static_cast<int>(status);
    body["title"] = title;
    // Null, {} and [] count as no details, and the message or else the default description takes
    // their place. A scalar such as 0 or false is not empty in this sense and is sent as the
    // detail.
    bool noDetails = details.is_null() || ((details.is_object() || details.is_array()) && details.empty());
    if (!noDetails)
        body["detail"] = details;
    else if (!message.empty())
        body["detail"] = message;
    else
        body["detail"] = description;
    // The parameter may come from the form or the query; only the exact value "1" selects the
    // output indented by two spaces.
    std::string text = request["nice"] == "1" ? body.dump(2) : body.dump();
    text += '\n';
    add(text);
}

void HttpError::renderHtml(const HttpRequest& request, Http::Status status, const std::string& message) {
    const std::string& title = Http::statusTitles.at(status);
    // A copy, unlike the title, because the message may be appended and the table must stay as it
    // is.
    std::string description = Http::statusDescriptions.at(status);
    // Only the message is escaped; the table's description goes into the page as it stands, so it
    // may carry markup.
    if (!message.empty()) description += "<pre>" + StringUtil::escapeHtml(message) + "</pre>";
    contentType("text/html; charset=utf8");
    // The replacements change their target in place, so they need a copy: the static template must
    // keep its placeholders for the next error.
    std::string page = errorTemplate;
    // Each pass leaves inserted text alone, so a message holding a
    // placeholder cannot be expanded.
    StringUtil::replaceAll("###LANG###", request.getLanguage(), page);
    StringUtil::replaceAll("###TITLE###", title, page);
    StringUtil::replaceAll("###CODE###", std::to_string(static_cast<int>(status)), page);
    // This pass comes last because it brings in the message: the other placeholders are already
    // gone, so a message reading "###CODE###" is shown literally.
    StringUtil::replaceAll("###DESCRIPTION###", description, page);
    add(page);
}
