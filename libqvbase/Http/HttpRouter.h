#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "Http/Http.h"
#include "Http/HttpRouterUriHandler.h"
#include "Http/Router.h"
#include "Util/Json.h"

class HttpRequest;

// Maps requests to handlers by method and path: exact rewrites and
// redirects first, then a tree of path segments (literal text, "{name:regex}"
// variables, the wildcards "*" and "**") without backtracking, then 404, 405
// with Allow, 411, the CORS preflight 204 and the CORS mark of allowed
// origins. preflightRoute and completeRoute are an HttpConnection's two
// callbacks; queued routes go to the job-queue function, whose worker calls
// execJobqueue.
//
// Threads: registrations happen before serving and the router is read-only
// from then on, without a lock. route(), preflightRoute() and completeRoute()
// run on the connections' loop thread; execJobqueue() and reroute() on
// job-queue workers. Requests point into the tree, so the owner destroys the
// router only after every connection that used it is gone and no queued
// request is left.
class HttpRouter : public Router {
public:
    typedef std::function<void(HttpRequest&)> Handler;
    typedef std::function<void(HttpRequest&, json&)> JsonHandler;

    struct UriPath {
        std::map<std::string, UriPath> children;
        std::map<Http::Method, HttpRouterUriHandler> handlers;
    };
    struct CorsUriPath {
        std::map<std::string, CorsUriPath> children;
        std::list<std::string> origins;
    };

    // Thrown by an application handler to have its request routed anew; the
    // embedding program's handler wrapper catches it and calls reroute().
    class RerouteException {
    public:
        RerouteException(Http::Method method, std::string path) : _method(method), _path(std::move(path)) {}
        Http::Method getMethod() const { return _method; }
        const std::string& getPath() const { return _path; }

    private:
        Http::Method _method;
        std::string _path;
    };

    // jobQueueExec (may be empty: queued routes then run at once) is called
    // on the loop thread and must later call execJobqueue on a worker.
    explicit HttpRouter(Handler jobQueueExec);
    ~HttpRouter() override = default;

    // Registration. A path starts with "/"; otherwise std::runtime_error.
    // A malformed "{...}" segment throws Router::internalException. A second
    // registration of a method and path replaces only the function of its
    // form and keeps the first queued flag and header handler.
    void addPath(Http::Method method, const std::string& path, bool queued, const Handler& handler,
                 const Handler& headerHandler = nullptr);
    void addPath(Http::Method method, const std::string& path, bool queued, const JsonHandler& jsonHandler,
                 const Handler& headerHandler = nullptr);
    void get(const std::string& path, bool queued, const Handler& handler,
             const Handler& headerHandler = nullptr);
    void post(const std::string& path, bool queued, const Handler& handler,
              const Handler& headerHandler = nullptr);
    void post(const std::string& path, bool queued, const JsonHandler& jsonHandler,
              const Handler& headerHandler = nullptr);
    void patch(const std::string& path, bool queued, const Handler& handler,
               const Handler& headerHandler = nullptr);
    void patch(const std::string& path, bool queued, const JsonHandler& jsonHandler,
               const Handler& headerHandler = nullptr);
    void del(const std::string& path, bool queued, const Handler& handler,
             const Handler& headerHandler = nullptr);
    // Exact paths; the first registration of a source wins. Both strings are
    // moved from.
    void rewrite(std::string& source, std::string& replacement);
    void redirect(std::string& source, std::string& target, bool temporary);
    // Replaces the allowed origins of path.
    void corsAllowed(const std::string& path, std::list<std::string> origins);
    void corsAllowCredentials(bool allow) { _allowCredentials = allow; }
    void corsAllowHeaders(std::string headers) { _allowHeaders = std::move(headers); }

    // Matches request and stores its record as the request's route, or throws
    // Http::exception (301/302, 400, 404, 405, 411, 500, the 204 preflight).
    // A pattern that does not compile throws RegEx's std::runtime_error.
    void route(HttpRequest& request);
    Http::RouterStatus preflightRoute(HttpRequest& request);
    Http::RouterStatus completeRoute(HttpRequest& request);
    // Runs the queued stage of request on the calling worker thread.
    static void execJobqueue(HttpRequest& request);
    // Routes request anew under method and path and queues it whatever the
    // new route's flag; an empty job-queue function throws
    // std::bad_function_call (the request stays the caller's). Worker
    // thread, from inside the handler being replaced: once it queues, the
    // request belongs to the next job, which may run, answer and finish it at
    // once; the handler and its runner leave the request alone from then on
    // (the runner neither answers nor finishes it, even when the handler
    // throws or the client has gone).
    void reroute(HttpRequest& request, Http::Method method, std::string path);
    void reroute(HttpRequest& request, const RerouteException& e);
    // Answers a plain-HTTP request on a TLS port with 400 and a Location of
    // target, or of https://<server name>[:port]/ when target is empty.
    static void handleNonSslRedirect(HttpRequest& request, const std::string& target);

private:
    void matchRoute(HttpRequest& request);
    HttpRouterUriHandler& record(Http::Method method, const std::string& path, bool queued,
                                 const Handler& headerHandler);

    UriPath _root;
    CorsUriPath _corsRoot;
    bool _allowCredentials = false;
    std::string _allowHeaders;
    std::map<std::string, std::pair<std::string, bool>> _redirects;
    std::map<std::string, std::string> _rewrites;
    Handler _jobQueueExec;
};
