#pragma once

#include <string>

#include "Http/Http.h"
#include "Http/HttpResponse.h"
#include "Util/Json.h"

class HttpRequest;

// The error answer for one request: an RFC 7807 problem document when the
// client's Accept is exactly "application/json", else the HTML page made from
// errorTemplate. Throws std::out_of_range for a status outside the tables and
// the JSON library's error for text that is not UTF-8 (problem document).
//
// Threads: built and sent by whichever thread answers the request;
// errorTemplate is read without a lock, so replace it only before serving.
class HttpError : public HttpResponse {
public:
    HttpError(HttpRequest& request, Http::Status status, const std::string& message, const json& details);
    ~HttpError() override = default;

    // Placeholders: ###LANG###, ###CODE###, ###TITLE###, ###DESCRIPTION###.
    static std::string errorTemplate;

private:
    void renderJson(const HttpRequest& request, Http::Status status, const std::string& message,
                    const json& details);
    void renderHtml(const HttpRequest& request, Http::Status status, const std::string& message);
};
