#pragma once

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "Http/Router.h"
#include "Util/Log.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

// The path-segment tree that the HTTP router (request paths) and the
// websocket router (command names) share: a node type with a `children` map
// from segment to node; segments are literal text, "{name:regex}" variables
// or the wildcards "*" and "**".
namespace RouterPath {

inline bool isVariable(const std::string& key) {
    return !key.empty() && key[0] == '{';
}

inline bool isWildcard(const std::string& key) {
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
inline std::pair<std::string, std::string> splitVariable(const std::string& key) {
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
const Node* lookup(const std::map<std::string, Node>& root, const std::string& path,
                   std::map<std::string, std::string>& vars) {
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

}  // namespace RouterPath
