#pragma once

#include "Http/HttpResponse.h"

// The interim "100 Continue" answer to a request that sent
// "Expect: 100-continue"; made only by HttpRequest::handleExpectContinue.
class HttpResponseContinue : public HttpResponse {
public:
    explicit HttpResponseContinue(const HttpRequest& request) : HttpResponse(request) {
        setStatus(Http::CONTINUE);
    }
    // The status line alone; touches nothing of the response.
    void serialize(ChunkQueue& queue) const override;
};
