#include "Http/HttpRouter.h"

#include <functional>
#include <stdexcept>

#include "Http/HttpConnection.h"
#include "Http/HttpError.h"
#include "Http/HttpException.h"
#include "Http/HttpRequest.h"
#include "Util/Log.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

namespace {

typedef std::map<std::string, std::string> Vars;

bool isVariable(const std::string& key) {
    return !key.empty() && key[0] == '{';
}

bool isWildcard(const std::string& key) {
    return key == "*" || key == "**";
}

// Walks path from children, creating nodes, and returns the node of path.
template <class Node>
Node& insert(std::map<std::string, Node>& root, const std::string& path) {
    std::map<std::string, Node>* children = &root;
    size_t pos = 0;
    while (true) {
        if (pos >= path.size() || path[pos] != '/')
            throw std::runtime_error("path '" + path.substr(std::min(pos, path.size())) +
                                     "' doesn't start with a slash");
        size_t start = pos + 1;
        size_t end;
        if (start < path.size() && path[start] == '{') {
            // A variable's pattern may hold slashes and braces: its segment
            // ends at the brace that closes the first one.
            int depth = 1;
            end = start + 1;
            for (; end < path.size() && depth > 0; ++end) {
                char c = path[end];
                bool escaped = path[end - 1] == '\\';
                if (c == '{' && !escaped) ++depth;
                if (c == '}' && !escaped) --depth;
            }
            if (depth > 0 || (end < path.size() && path[end] != '/'))
                throw Router::internalException(
                    StringUtil::sprintf("syntax error in URI variable near: %s (full path: %s)",
                                        path.substr(start).c_str(), path.c_str()));
        } else {
            end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
        }
        std::string key = path.substr(start, end - start);
        if (isVariable(key)) {
            auto first = children->lower_bound("{");
            if (first != children->end() && isVariable(first->first) && first->first != key)
                QV_LOG(Log::WARNING, Log::Category::Default,
                       "Path segment '%s' differs from existing segment '%s' (%s)", key.c_str(),
                       first->first.c_str(), path.c_str());
        }
        Node& node = (*children)[key];
        if (end >= path.size()) return node;
        children = &node.children;
        pos = end;
    }
}

// Checks a variable key and returns its name and pattern.
std::pair<std::string, std::string> splitVariable(const std::string& key) {
    auto colon = key.find(':');
    if (colon == std::string::npos)
        throw Router::internalException(
            StringUtil::sprintf("URI variable defined without regex (%s)!", key.c_str()));
    std::string name = key.substr(1, colon - 1);
    if (name.empty())
        throw Router::internalException(
            StringUtil::sprintf("URI variable defined without name (%s)!", key.c_str()));
    std::string pattern = key.substr(colon + 1, key.size() - colon - 2);
    if (colon + 1 >= key.size() - 1)
        throw Router::internalException(
            StringUtil::sprintf("URI variable defined without regex (%s)!", key.c_str()));
    return {name, pattern};
}

// The node of path, filling vars, or null. Per level: the exact segment,
// else the first variable, else "*" or "**"; a choice is never undone when
// the deeper levels find nothing.
template <class Node>
const Node* lookup(const std::map<std::string, Node>& root, const std::string& path, Vars& vars) {
    const std::map<std::string, Node>* children = &root;
    size_t pos = 0;
    while (true) {
        if (pos >= path.size() || path[pos] != '/') return nullptr;
        size_t end = path.find('/', pos + 1);
        std::string segment =
            path.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        const Node* node = nullptr;
        auto exact = children->find(segment);
        // A segment spelled like a variable or a wildcard key must still
        // pass that key's own rule, never skip its pattern.
        if (exact != children->end() && !isVariable(segment) && !isWildcard(segment)) {
            node = &exact->second;
        } else if (auto var = children->lower_bound("{"); var != children->end() && isVariable(var->first)) {
            auto [name, pattern] = splitVariable(var->first);
            std::string value = StringUtil::urlDecode(segment);
            if (!RegEx(pattern, 0).match(value, 0))
                throw Router::invalidInputException("Invalid input: URI variable " + name);
            vars[name] = std::move(value);
            node = &var->second;
        } else if (auto one = children->find("*"); one != children->end()) {
            vars["*"] = StringUtil::urlDecode(segment);
            return &one->second;
        } else if (auto all = children->find("**"); all != children->end()) {
            vars["*"] = StringUtil::urlDecode(path.substr(pos + 1));
            return &all->second;
        } else {
            return nullptr;
        }
        if (end == std::string::npos) return node;
        children = &node->children;
        pos = end;
    }
}

}  // namespace

HttpRouter::HttpRouter(Handler jobQueueExec) : _jobQueueExec(std::move(jobQueueExec)) {}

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

void HttpRouter::rewrite(std::string& source, std::string& replacement) {
    _rewrites.try_emplace(std::move(source), std::move(replacement));
}

void HttpRouter::redirect(std::string& source, std::string& target, bool temporary) {
    _redirects.try_emplace(std::move(source), std::move(target), temporary);
}

void HttpRouter::corsAllowed(const std::string& path, std::list<std::string> origins) {
    insert(_corsRoot.children, path).origins = std::move(origins);
}

void HttpRouter::route(HttpRequest& request) {
    // One step: a rewritten path is not rewritten again.
    auto rewritten = _rewrites.find(request.getUri());
    if (rewritten != _rewrites.end()) request.setUri(rewritten->second);
    auto redirect = _redirects.find(request.getUri());
    if (redirect != _redirects.end()) {
        const std::string& target = redirect->second.first;
        throw Http::exception(redirect->second.second ? Http::FOUND : Http::MOVED_PERMANENTLY, "",
                              {{"Location", target}, {"Refresh", "0; url=" + target}});
    }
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
    if (!node) throw Http::exception(Http::NOT_FOUND, "");

    const Http::Method method = request.getMethod();
    auto found = node->handlers.find(method);
    if (found == node->handlers.end() && method == Http::HEAD) found = node->handlers.find(Http::GET);

    const std::string& origin = request.getHeader("origin");
    if (!origin.empty()) {
        Vars scratch;
        const CorsUriPath* cors = lookup(_corsRoot.children, request.getUri(), scratch);
        if (cors)
            for (const auto& allowed : cors->origins)
                if (allowed == origin) request.setCorsChecked(true, _allowCredentials);
    }

    if (found != node->handlers.end()) {
        if ((method == Http::POST || method == Http::PATCH || method == Http::PUT) &&
            request.getContentLength() == -1) {
            HttpConnection::of(request).setKeepaliveCount(0);
            throw Http::exception(Http::LENGTH_REQUIRED, "");
        }
        request.setRoute(&found->second);
        return;
    }

    std::string allow;
    for (const auto& h : node->handlers) allow += (allow.empty() ? "" : ", ") + Http::methodNames.at(h.first);
    if (method == Http::OPTIONS && request.isCorsChecked()) {
        std::map<std::string, std::string> headers = {{"Access-Control-Allow-Methods", allow},
                                                      {"Access-Control-Max-Age", "86400"}};
        if (_allowCredentials) headers["Access-Control-Allow-Credentials"] = "true";
        if (!_allowHeaders.empty()) headers["Access-Control-Allow-Headers"] = _allowHeaders;
        throw Http::exception(Http::NO_CONTENT, "", std::move(headers));
    }
    HttpConnection::of(request).setKeepaliveCount(0);
    throw Http::exception(Http::METHOD_NOT_ALLOWED, "", {{"Allow", allow}});
}

Http::RouterStatus HttpRouter::preflightRoute(HttpRequest& request) {
    if (!request.getRoute()) route(request);
    const HttpRouterUriHandler& r = *request.getRoute();
    if (!r.headerHandler) return Http::RouterStatus::PROCEED;
    if (r.queued && _jobQueueExec) {
        request.setHeaderHandlerPending(true);
        _jobQueueExec(request);
        return Http::RouterStatus::DEFERRED;
    }
    HttpConnection::runHandler(request, nullptr, nullptr, r.headerHandler);
    return Http::RouterStatus::PROCEED;
}

Http::RouterStatus HttpRouter::completeRoute(HttpRequest& request) {
    if (!request.getRoute()) route(request);
    const HttpRouterUriHandler& r = *request.getRoute();
    if (r.queued && _jobQueueExec) {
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
        HttpConnection::of(request).finish(request);
        return;
    }
    if (request.isHeaderHandlerPending()) {
        request.setHeaderHandlerPending(false);
        HttpConnection::runHandler(request, nullptr, nullptr, r->headerHandler);
    } else {
        HttpConnection::runHandler(request, r->handler, r->jsonHandler, nullptr);
    }
}

void HttpRouter::reroute(HttpRequest& request, Http::Method method, std::string path) {
    request.setMethod(method);
    request.setUri(std::move(path));
    route(request);
    if (!_jobQueueExec) throw std::bad_function_call();
    // Before queueing: the next worker may finish the request at once.
    HttpConnection::handOver(request);
    _jobQueueExec(request);
}

void HttpRouter::reroute(HttpRequest& request, const RerouteException& e) {
    reroute(request, e.getMethod(), e.getPath());
}

void HttpRouter::handleNonSslRedirect(HttpRequest& request, const std::string& target) {
    HttpError error(request, Http::BAD_REQUEST,
                    "You're speaking plain HTTP to a TLS/SSL-enabled server port. Please use HTTPS.", json());
    std::string url = target;
    if (url.empty()) {
        std::string name = request.getServerName();
        // An IPv6 literal needs its brackets in a URL (the name may carry them already).
        if (name.find(':') != std::string::npos && name[0] != '[') name = "[" + name + "]";
        url = "https://" + name;
        if (request.getHostPort() != "443") url += ":" + request.getHostPort();
        url += "/";
    }
    error.addHeader("Location", url);
    error.addHeader("Refresh", "0; url=" + url);
    request.answer(error);
}
