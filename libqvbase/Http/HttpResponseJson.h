#pragma once

#include "Http/HttpResponse.h"

// A JSON answer: "application/json", not framed and not cached. Each JSON
// value is written as one document followed by a line feed, indented when
// the request parameter "nice" is "1".
class HttpResponseJson : public HttpResponse {
public:
    explicit HttpResponseJson(const HttpRequest& request);
    HttpResponseJson(const HttpRequest& request, json value, Http::Status status);
    // Appends value as another document.
    void setJson(json value) { addJson(std::move(value)); }
};
