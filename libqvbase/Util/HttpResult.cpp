/*
 * Builds up a response from header lines that arrive one at a time. readHeaderLine() tries each
 * line as a header, then as a status line, then as the empty line, and stores the outcome in the
 * result's fields. Lines must come in the order received, because a continuation is appended to
 * the header stored just before it. Link relations are parsed from the stored headers only when
 * findLinkByParam() asks for them.
 */
#include "Util/HttpResult.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "Util/StringUtil.h"

// A continuation line returns true with an empty name, which addHeader() understands. Only the
// first colon splits, so "Host: localhost:80" keeps the second one in its value.
bool HttpResult::splitHeaderLine(const char* line, size_t length, std::string& name, std::string& value) {
    name.clear();
    value.clear();
    if (length == 0) return false;
    if (line[0] == ' ' || line[0] == '\t') {
        value = StringUtil::ctrim(std::string(line, length));
        return true;
    }
    const void* colon = std::memchr(line, ':', length);
    if (colon == nullptr) return false;
    size_t pos = static_cast<size_t>(static_cast<const char*>(colon) - line);
    name = StringUtil::ctrim(std::string(line, pos));
    value = StringUtil::ctrim(std::string(line + pos + 1, length - pos - 1));
    return true;
}

// For "HTTP/1.1 404 Not Found" first is 8 and second is 12, so the code is the three characters
// from 9 and the text starts at 13. The second space is required even when no text follows it.
bool HttpResult::parseFirstResponseLine(const char* line, size_t length, Http::Version& version, int& status,
                                        std::string& statusTxt) {
    std::string text(line, length);
    size_t first = text.find(' ');
    if (first == std::string::npos) return false;
    std::string proto = text.substr(0, first);
    StringUtil::toLower(proto);
    static const std::pair<const char*, Http::Version> versions[] = {{"http/0.9", Http::HTTP_0_9},
                                                                     {"http/1.0", Http::HTTP_1_0},
                                                                     {"http/1.1", Http::HTTP_1_1},
                                                                     {"http/2", Http::HTTP_2}};
    bool known = false;
    for (const auto& v : versions) {
        if (proto == v.first) {
            version = v.second;
            known = true;
            break;
        }
    }
    if (!known) return false;
    size_t second = text.find(' ', first + 1);
    if (second == std::string::npos) return false;
    // version is already written here and keeps its new value if stoi throws.
    status = std::stoi(text.substr(first + 1, second - first - 1));
    statusTxt = StringUtil::ctrim(text.substr(second + 1));
    return true;
}

bool HttpResult::isEmptyLine(const char* line, size_t length) {
    // A bare line feed counts too; nothing past the line is read.
    return (length >= 1 && (line[0] == '\r' || line[0] == '\n')) || (length >= 2 && line[1] == '\n');
}

size_t HttpResult::readHeaderLine(char* data, size_t size, size_t nmemb) {
    size_t length = size * nmemb;
    std::string name, value;
    if (splitHeaderLine(data, length, name, value)) {
        StringUtil::toLower(name);
        addHeader(name, value);
    } else if (parseFirstResponseLine(data, length, _version, _status, _statusTxt)) {
    } else if (!isEmptyLine(data, length)) {
        throw std::runtime_error("Failed to parse http header line!");
    }
    // libcurl takes any count other than the full length as an error and ends the transfer.
    return length;
}

void HttpResult::addHeader(const std::string& name, const std::string& value) {
    if (name.empty()) {
        if (_lastHeaderName.empty())
            throw std::runtime_error("continuation line found without previos header name set!");
        // Repeated values are joined at the end, so the continuation extends the latest of them.
        _httpHeaders[_lastHeaderName] += " " + value;
        return;
    }
    // Adding "a" and then "b" under one name stores "a,b". Names are compared as given, so a
    // caller must pass lower case, as readHeaderLine() does.
    auto it = _httpHeaders.find(name);
    if (it != _httpHeaders.end()) {
        it->second += "," + value;
    } else {
        _httpHeaders.emplace(name, value);
    }
    _lastHeaderName = name;
}

const std::string& HttpResult::getHeader(const std::string& name) const {
    auto it = _httpHeaders.find(name);
    return it == _httpHeaders.end() ? StringUtil::emptyString : it->second;
}

HttpResult::links_t HttpResult::parseLinks(const std::string& text) {
    links_t links;
    for (const std::string& part : StringUtil::split(text, ",", true, false)) {
        size_t open = part.find('<');
        if (open == std::string::npos) continue;
        size_t close = part.find('>', open + 1);
        if (close == std::string::npos) continue;
        std::string url = part.substr(open + 1, close - open - 1);
        std::map<std::string, std::string> params;
        // Searching from behind the '>' keeps a ';' inside the URL from being taken for the start
        // of the parameters.
        size_t semi = part.find(';', close + 1);
        if (semi != std::string::npos) {
            for (std::string piece : StringUtil::split(part.substr(semi + 1), ";", true, false)) {
                StringUtil::trim(piece);
                auto kv = StringUtil::split<std::vector<std::string>>(piece, "=", true, false);
                if (kv.size() < 2) continue;
                // With the quotes stripped, rel="next" and rel=next both match a search for next.
                params[kv[0]] = StringUtil::ctrim(kv[1], "\"'");
            }
        }
        links[url] = std::move(params);
    }
    return links;
}

std::string HttpResult::findLinkByParam(const std::string& name, const std::string& value) {
    // Once filled, _links is not rebuilt, so a Link header added later goes unseen; while it is
    // empty, each call tries again.
    if (_links.empty()) {
        const std::string& header = getHeader("link");
        if (!header.empty()) _links = parseLinks(header);
    }
    for (const auto& [url, params] : _links) {
        auto it = params.find(name);
        if (it != params.end() && it->second == value) return url;
    }
    return std::string();
}
