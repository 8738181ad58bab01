/*
 * Finds the handler for a request's path and method and decides where it runs. route() applies
 * rewrites, then redirects, then matchRoute(), which stores the chosen record in the request.
 * preflightRoute() and completeRoute() use that record to run the header handler or the main
 * handler, either on the calling thread or through the job-queue callback; execJobqueue() is the
 * other end of that callback and tells the two apart by the request's pending flag. Redirects,
 * refusals and CORS preflight answers leave as Http::exception.
 */
#include "Http/HttpRouter.h"

#include <functional>
#include <stdexcept>

#include "Http/HttpConnection.h"
#include "Http/HttpError.h"
#include "Http/HttpException.h"
#include "Http/HttpRequest.h"
#include "Http/RouterPath.h"
#include "Util/Log.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

namespace {

typedef std::map<std::string, std::string> Vars;
using RouterPath::insert;
using RouterPath::lookup;

}  // namespace

// An empty callback is allowed: queued routes then run on the calling thread, but reroute()
// throws.
HttpRouter::HttpRouter(Handler jobQueueExec) : _jobQueueExec(std::move(jobQueueExec)) {}

// The first registration of a path and method fixes queued and headerHandler; later ones only
// reach the handler slots. Registering POST "/a" as queued with a plain handler and again as not
// queued with a JSON handler gives one record with both handlers, still queued.
HttpRouterUriHandler& HttpRouter::record(Http::Method method, const std::string& path, bool queued,
                                         const Handler& headerHandler) {
    UriPath& node = insert(_root.children, path);
    auto [it, added] = node.handlers.try_emplace(method);
    if (added) {
        it->second.queued = queued;
        it->second.headerHandler = headerHandler;
    }
    return it->second;
}

// Unlike the queued flag, the handler itself is overwritten, so the last registration wins here.
void HttpRouter::addPath(Http::Method method, const std::string& path, bool queued, const Handler& handler,
                         const Handler& headerHandler) {
    record(method, path, queued, headerHandler).handler = handler;
}

void HttpRouter::addPath(Http::Method method, const std::string& path, bool queued,
                         const JsonHandler& jsonHandler, const Handler& headerHandler) {
    record(method, path, queued, headerHandler).jsonHandler = jsonHandler;
}

void HttpRouter::get(const std::string& path, bool queued, const Handler& handler,
                     const Handler& headerHandler) {
    addPath(Http::GET, path, queued, handler, headerHandler);
}

void HttpRouter::post(const std::string& path, bool queued, const Handler& handler,
                      const Handler& headerHandler) {
    addPath(Http::POST, path, queued, handler, headerHandler);
}

void HttpRouter::post(const std::string& path, bool queued, const JsonHandler& jsonHandler,
                      const Handler& headerHandler) {
    addPath(Http::POST, path, queued, jsonHandler, headerHandler);
}

void HttpRouter::patch(const std::string& path, bool queued, const Handler& handler,
                       const Handler& headerHandler) {
    addPath(Http::PATCH, path, queued, handler, headerHandler);
}

void HttpRouter::patch(const std::string& path, bool queued, const JsonHandler& jsonHandler,
                       const Handler& headerHandler) {
    addPath(Http::PATCH, path, queued, jsonHandler, headerHandler);
}

void HttpRouter::del(const std::string& path, bool queued, const Handler& handler,
                     const Handler& headerHandler) {
    addPath(Http::DELETE, path, queued, handler, headerHandler);
}

// The first rule for a source wins. Both strings are moved from when the rule is added and stay
// untouched when the source already exists.
void HttpRouter::rewrite(std::string& source, std::string& replacement) {
    _rewrites.try_emplace(std::move(source), std::move(replacement));
}

// As with rewrites, the first entry for a source is kept. The flag stored beside the target picks
// 302 when true and 301 when false.
void HttpRouter::redirect(std::string& source, std::string& target, bool temporary) {
    _redirects.try_emplace(std::move(source), std::move(target), temporary);
}

// Replaces the whole list for this path, so the last call counts. Origins are later compared as
// complete strings, scheme and port included, without wildcards.
void HttpRouter::corsAllowed(const std::string& path, std::list<std::string> origins) {
    insert(_corsRoot.children, path).origins = std::move(origins);
}

void HttpRouter::route(HttpRequest& request) {
    // One step: a rewritten path is not rewritten again.
    auto rewritten = _rewrites.find(request.getUri());
    if (rewritten != _rewrites.end()) request.setUri(rewritten->second);
    // Looks up the path after rewriting: with a rewrite from "/a" to "/b" and a redirect from "/b"
    // to "/c", a request for "/a" is sent to "/c".
    auto redirect = _redirects.find(request.getUri());
    if (redirect != _redirects.end()) {
        const std::string& target = redirect->second.first;
        throw Http::exception(redirect->second.second ? Http::FOUND : Http::MOVED_PERMANENTLY, "",
                              {{"Location", target}, {"Refresh", "0; url=" + target}});
    }
    // Errors of the path matching become HTTP answers here: internal ones a 500, bad input a 400,
    // each with the original message.
    try {
        matchRoute(request);
    } catch (const Router::internalException& e) {
        throw Http::exception(Http::INTERNAL_SERVER_ERROR, e.what());
    } catch (const Router::invalidInputException& e) {
        throw Http::exception(Http::BAD_REQUEST, e.what());
    }
}

void HttpRouter::matchRoute(HttpRequest& request) {
    Vars vars;
    const UriPath* node = lookup(_root.children, request.getUri(), vars);
    for (auto& [name, value] : vars) request.setUriVar(name, std::move(value));
    // A node that only leads to others answers no method at all.
    if (!node || node->handlers.empty()) throw Http::exception(Http::NOT_FOUND, "");

    const Http::Method method = request.getMethod();
    auto found = node->handlers.find(method);
    // HEAD falls back to the GET handler unless it has one of its own; HttpResponse::serialize()
    // then leaves out the body.
    if (found == node->handlers.end() && method == Http::HEAD) found = node->handlers.find(Http::GET);

    // Must come before the method checks, because the OPTIONS answer below depends on the result.
    // An origin that is not listed does not stop the request; its answer merely lacks the CORS
    // headers.
    const std::string& origin = request.getHeader("origin");
    if (!origin.empty()) {
        // Variables from the CORS tree are thrown away so that they can't overwrite those of the
        // route.
        Vars scratch;
        const CorsUriPath* cors = lookup(_corsRoot.children, request.getUri(), scratch);
        if (cors)
            for (const auto& allowed : cors->origins)
                if (allowed == origin) request.setCorsChecked(true, _allowCredentials);
    }

    if (found != node->handlers.end()) {
        // A length of -1 means none is known, while 0 is accepted. The connection has to close
        // after the 411, as a body of unknown length could otherwise be read as the next request.
        if ((method == Http::POST || method == Http::PATCH || method == Http::PUT) &&
            request.getContentLength() == -1) {
            HttpConnection::of(request).setKeepaliveCount(0);
            throw Http::exception(Http::LENGTH_REQUIRED, "");
        }
        // Points into the routing tree, so the record must stay in place for as long as the
        // request may use it.
        request.setRoute(&found->second);
        return;
    }

    std::string allow;
    for (const auto& h : node->handlers) allow += (allow.empty() ? "" : ", ") + Http::methodNames.at(h.first);
    // Only reached when the path has no OPTIONS handler of its own. A preflight from an allowed
    // origin gets a 204 that the browser may cache for 86400 seconds, one day; other OPTIONS
    // requests end in the 405 below.
    if (method == Http::OPTIONS && request.isCorsChecked()) {
        std::map<std::string, std::string> headers = {{"Access-Control-Allow-Methods", allow},
                                                      {"Access-Control-Max-Age", "86400"}};
        if (_allowCredentials) headers["Access-Control-Allow-Credentials"] = "true";
        if (!_allowHeaders.empty()) headers["Access-Control-Allow-Headers"] = _allowHeaders;
        throw Http::exception(Http::NO_CONTENT, "", std::move(headers));
    }
    // A count of 0 makes the 405 answer carry "Connection: close".
    HttpConnection::of(request).setKeepaliveCount(0);
    throw Http::exception(Http::METHOD_NOT_ALLOWED, "", {{"Allow", allow}});
}

// Runs the route's header handler, if it has one. PROCEED tells the caller to go on itself,
// DEFERRED that the request now belongs to the job queue and must be left alone.
Http::RouterStatus HttpRouter::preflightRoute(HttpRequest& request) {
    if (!request.getRoute()) route(request);
    const HttpRouterUriHandler& r = *request.getRoute();
    if (!r.headerHandler) return Http::RouterStatus::PROCEED;
    if (r.queued && _jobQueueExec) {
        // Set before queueing, since a worker may start at once and reads the flag to choose the
        // handler.
        request.setHeaderHandlerPending(true);
        _jobQueueExec(request);
        return Http::RouterStatus::DEFERRED;
    }
    HttpConnection::runHandler(request, nullptr, nullptr, r.headerHandler);
    return Http::RouterStatus::PROCEED;
}

// Routes only if preflightRoute() has not done so already, so the rewrite and CORS steps are not
// repeated.
Http::RouterStatus HttpRouter::completeRoute(HttpRequest& request) {
    if (!request.getRoute()) route(request);
    const HttpRouterUriHandler& r = *request.getRoute();
    if (r.queued && _jobQueueExec) {
        // Makes execJobqueue() choose the main handler instead of the header handler.
        request.setHeaderHandlerPending(false);
        _jobQueueExec(request);
        return Http::RouterStatus::DEFERRED;
    }
    HttpConnection::runHandler(request, r.handler, r.jsonHandler, nullptr);
    return Http::RouterStatus::PROCEED;
}

void HttpRouter::execJobqueue(HttpRequest& request) {
    const HttpRouterUriHandler* r = request.getRoute();
    if (!r) {
        QV_LOG(Log::EMERG, Log::Category::Default, "did not find a handler -> ignoring request.");
        // No handler will run to end this request, so it is finished here.
        HttpConnection::of(request).finish(request);
        return;
    }
    if (request.isHeaderHandlerPending()) {
        // Cleared before the handler runs: if that handler reroutes the request, the next pass
        // through the queue must run the main handler of the new route.
        request.setHeaderHandlerPending(false);
        HttpConnection::runHandler(request, nullptr, nullptr, r->headerHandler);
    } else {
        HttpConnection::runHandler(request, r->handler, r->jsonHandler, nullptr);
    }
}

// The new path goes through rewrites, redirects and CORS checks like a fresh one. The request is
// queued even if the new route is not marked as queued, and its header handler is not run.
void HttpRouter::reroute(HttpRequest& request, Http::Method method, std::string path) {
    request.setMethod(method);
    request.setUri(std::move(path));
    route(request);
    // Checked before the hand-over, so that on this error, as on one from route(), the caller
    // still holds the request.
    if (!_jobQueueExec) throw std::bad_function_call();
    // Before queueing: the next worker may finish the request at once.
    HttpConnection::handOver(request);
    _jobQueueExec(request);
}

void HttpRouter::reroute(HttpRequest& request, const RerouteException& e) {
    reroute(request, e.getMethod(), e.getPath());
}

// Answers with status 400 and points to the HTTPS URL in the headers. A target that is not empty
// is used unchanged; otherwise the URL is built from the server name and port and leads to "/",
// without the requested path.
void HttpRouter::handleNonSslRedirect(HttpRequest& request, const std::string& target) {
    HttpError error(request, Http::BAD_REQUEST,
                    "You're speaking plain HTTP to a TLS/SSL-enabled server port. Please use HTTPS.", json());
    std::string url = target;
    if (url.empty()) {
        std::string name = request.getServerName();
        // An IPv6 literal needs its brackets in a URL (the name may carry them already).
        if (name.find(':') != std::string::npos && name[0] != '[') name = "[" + name + "]";
        url = "https://" + name;
        // 443 is the default for https and is left out; port 8443 would be appended as ":8443".
        if (request.getHostPort() != "443") url += ":" + request.getHostPort();
        url += "/";
    }
    error.addHeader("Location", url);
    error.addHeader("Refresh", "0; url=" + url);
    request.answer(error);
}
