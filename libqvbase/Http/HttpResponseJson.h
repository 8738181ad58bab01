#pragma once

#include "Http/HttpResponse.h"

// A JSON answer: "application/json", not framed and not cached. Each JSON
// value is written as one document followed by a line feed, indented when
// the request parameter "nice" is "1".
class HttpResponseJson : public HttpResponse {
public:
    explicit HttpResponseJson(const HttpRequest& request);
    // The value is moved in: copying a large tree would be recursive work
    // the caller did not ask for (pass json(other) to keep the original).
    HttpResponseJson(const HttpRequest& request, json&& value, Http::Status status);
    // Appends value as another document.
    void setJson(json&& value) { addJson(std::move(value)); }
};
