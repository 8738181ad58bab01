/*
 * Gives handlers access to one request's headers, parameters, cookies and credentials, and carries
 * their answers back to the connection. The getters read maps kept in the request and mostly
 * return references into them, with a shared empty string for a missing name. Accept-style headers
 * go through splitWeight, on which the gzip and language choices rest. Answers pass through
 * answer(), which keeps the state and the status and byte count that writeAccessLog later prints,
 * so the log line belongs after the last answer. Once abort() has run, answer() and sendRaw() send
 * nothing; setConsumer() hands the request over to code that reads the body as it arrives.
 */
#include "Http/HttpRequest.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Http/HttpConnection.h"
#include "Http/HttpException.h"
#include "Http/HttpResponse.h"
#include "Http/HttpResponseContinue.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Session.h"
#include "Util/Base64.h"
#include "Util/I18n.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

namespace {

// Bytes a client or proxy chose, made safe for one access-log field: the
// quote and the backslash are escaped too, so no field can end early.
std::string logField(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // A quote becomes \x22 and a line feed \x0a, so one request stays on one log line; bytes
        // from 0x7f up are written in the same form.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool startsWithBasic(const std::string& h) {
    // The blank is part of the prefix, so "Basic" alone does not match; the scheme name may be in
    // either case.
    return h.size() >= 6 && strncasecmp(h.c_str(), "Basic ", 6) == 0;
}

const std::string& lookup(const HttpRequest::Vars& vars, const std::string& name) {
    auto it = vars.find(name);
    // A missing name and an empty value look the same to the caller; hasParam tells them apart for
    // parameters. The reference stays valid only as long as the map entry does.
    return it == vars.end() ? StringUtil::emptyString : it->second;
}

}  // namespace

HttpRequest::HttpRequest(HttpConnection* connection) : Request(connection) {}

HttpRequest::~HttpRequest() = default;

HttpConnection& HttpRequest::getHttpConnection() const {
    return HttpConnection::of(*this);
}

const std::string& HttpRequest::getPeerPort() const {
    return getHttpConnection().getPeerPort();
}
int HttpRequest::getPeerPid() const {
    return getHttpConnection().getPeerPid();
}
uint32_t HttpRequest::getPeerUid() const {
    return getHttpConnection().getPeerUid();
}
uint32_t HttpRequest::getPeerGid() const {
    return getHttpConnection().getPeerGid();
}
const std::string& HttpRequest::getServerAddr() const {
    return getHttpConnection().getServerAddr();
}
const std::string& HttpRequest::getServerPort() const {
    return getHttpConnection().getServerPort();
}

bool HttpRequest::hasTls() const {
    // A request without a connection counts as one without TLS.
    return _connection && _connection->hasTls();
}

const std::string& HttpRequest::getHeader(const std::string& name) const {
    return lookup(_headers, name);
}

const std::string& HttpRequest::uriVar(const std::string& name) const {
    return lookup(_uriVars, name);
}

const std::string& HttpRequest::operator[](const std::string& name) const {
    auto it = _formVars.find(name);
    // A form field hides a query parameter of the same name, even if the field is empty.
    if (it != _formVars.end()) return it->second;
    return lookup(_queryVars, name);
}

bool HttpRequest::hasParam(const std::string& name) const {
    return _formVars.count(name) != 0 || _queryVars.count(name) != 0;
}

const std::string& HttpRequest::getParam(const std::string& name, const char* regex) const {
    // A missing parameter is matched as an empty string, so it passes when the expression accepts
    // one.
    const std::string& value = (*this)[name];
    RegEx re(regex, 0);
    if (!re.match(value, 0)) throw Http::exception(Http::BAD_REQUEST, "Invalid value for '" + name + "'");
    return value;
}

void HttpRequest::abort() {
    // Set before the consumer is told, so an answer it tries to give from its abort() is already
    // suppressed.
    _state = ABORTED;
    if (_consumer) _consumer->abort();
}

std::string HttpRequest::getServerUrl(const std::string& scheme) const {
    // The configured proxy URL replaces the whole result, but only for the scheme "http"; others
    // are built from the request's own server name and port.
    if (scheme == "http" && !HttpConnection::getProxyUrl().empty()) return HttpConnection::getProxyUrl();
    const bool tls = hasTls();
    std::string url = scheme + (tls ? "s" : "") + "://" + _serverName;
    if (!_serverPort.empty() && _serverPort != (tls ? "443" : "80")) url += ":" + _serverPort;
    return url;
}

bool HttpRequest::contentTypeIs(const std::string& type) const {
    std::string value = getHeader("content-type");
    auto semi = value.find(';');
    // Parameters are cut off and the rest lowered, so "Text/HTML;charset=x" equals "text/html".
    // The type passed in must be lower case already.
    if (semi != std::string::npos) value.resize(semi);
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return value == type;
}

const std::string& HttpRequest::getCookie(const std::string& name) const {
    // Parsed on first use and kept; if no cookie was found, the map stays empty and the next call
    // looks again.
    if (_cookies.empty()) {
        const std::string& header = getHeader("cookie");
        if (!header.empty()) {
            static const std::string blanks = " \t\n\f\r\v";
            for (const auto& piece : StringUtil::split(header, ";", true, false)) {
                // The first "=" separates name and value, so "a=b=c" gives the value "b=c"; pieces
                // without one are ignored.
                auto eq = piece.find('=');
                if (eq == std::string::npos) continue;
                std::string n = StringUtil::urlDecode(piece.substr(0, eq));
                std::string v = StringUtil::urlDecode(piece.substr(eq + 1));
                StringUtil::trim(n, blanks);
                StringUtil::trim(v, blanks);
                // When a name occurs twice, the later value replaces the earlier one.
                _cookies[n] = v;
            }
        }
    }
    return lookup(_cookies, name);
}

namespace {

// An RFC 9110 qvalue ("0", "0.5", "0.125", "1", "1.000") on the scale 0 to
// 10: a non-zero weight never rounds down to the refusal 0. -1 when the text
// is not a qvalue.
int qvalueWeight(const std::string& text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
    int thousandths = (text[0] - '0') * 1000;
    if (text.size() > 1) {
        // At most five characters, hence three decimals, which keeps scale at 100, 10 and 1 for
        // the digits added below.
        if (text[1] != '.' || text.size() > 5) return -1;
        int scale = 100;
        for (size_t i = 2; i < text.size(); ++i, scale /= 10) {
            if (!isdigit(static_cast<unsigned char>(text[i]))) return -1;
            thousandths += (text[i] - '0') * scale;
        }
    }
    // Catches values such as "1.5", which add up to 1500.
    if (thousandths > 1000) return -1;
    if (thousandths == 0) return 0;
    // "0.125" is 125 thousandths and gives 1; "0.05" is 50, which would divide down to 0 and is
    // lifted to 1.
    return std::max(1, thousandths / 100);
}

}  // namespace

// Splits a weighted header into entries, best first: "gzip;q=0.5,br" gives (10, "br") and (5,
// "gzip"). Entries of weight 0 are kept, so that a caller can tell a refusal from a name not
// mentioned.
std::vector<std::pair<uint8_t, std::string>> HttpRequest::splitWeight(const std::string& text) {
    std::vector<std::pair<uint8_t, std::string>> out;
    for (const auto& piece : StringUtil::split(text, ",", true, false)) {
        auto params = StringUtil::split(piece, ";", true, false);
        if (params.empty()) continue;
        // An entry without a q parameter has full weight; if q is repeated, the last one counts.
        int weight = 10;
        for (auto it = std::next(params.begin()); it != params.end(); ++it) {
            auto eq = it->find('=');
            std::string name = it->substr(0, eq);
            StringUtil::trim(name);
            if (eq == std::string::npos || (name != "q" && name != "Q")) continue;
            std::string value = it->substr(eq + 1);
            StringUtil::trim(value);
            weight = qvalueWeight(value);
        }
        // A weight that is not a qvalue makes the entry unusable.
        if (weight < 0) continue;
        out.emplace_back(static_cast<uint8_t>(weight), params.front());
    }
    // A stable sort keeps the client's order among equal weights, so the first named is preferred.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

bool HttpRequest::acceptsGzip() const {
    for (const auto& entry : splitWeight(getHeader("accept-encoding"))) {
        if (entry.second.size() != 4 || strncasecmp(entry.second.c_str(), "gzip", 4) != 0) continue;
        // The first gzip entry decides, and after sorting that is the one with the highest weight:
        // "gzip;q=0" alone is a refusal. A "*" entry is not considered.
        return entry.first != 0;
    }
    return false;
}

std::string HttpRequest::getLanguage() const {
    for (const auto& entry : splitWeight(getHeader("accept-language"))) {
        // Only the primary part counts: "de-AT" is tried as "de". Without a hyphen, find returns
        // npos and the whole text is used.
        std::string lang = entry.second.substr(0, entry.second.find('-'));
        if (I18n::validLanguage(lang)) return lang;
    }
    return "en";
}

std::pair<std::string, std::string> HttpRequest::getBasicCredentials() const {
    const std::string& h = getHeader("authorization");
    // This is a plain runtime_error without an HTTP status; calling checkBasicAuth first turns a
    // missing header into a 401 that asks for credentials.
    if (!startsWithBasic(h)) throw std::runtime_error("Not \"basic\" authorization header!");
    std::vector<unsigned char> decoded;
    Base64::decode(h.c_str() + 6, static_cast<long>(h.size() - 6), decoded);
    std::string text(decoded.begin(), decoded.end());
    auto colon = text.find(':');
    std::string user = text.substr(0, colon);
    // Only the first colon separates, so a password may contain more: "a:b:c" gives "a" and "b:c".
    // Without a colon the whole text is the user and the password is empty.
    std::string password = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    StringUtil::trim(user);
    StringUtil::trim(password);
    return {user, password};
}

void HttpRequest::checkBasicAuth(const std::string& realm) const {
    // Looks only at the scheme; comparing user and password is left to the caller, by way of
    // getBasicCredentials.
    if (!startsWithBasic(getHeader("authorization")))
        throw Http::exception(Http::UNAUTHORIZED, "Authorization required",
                              {{"WWW-Authenticate", "Basic realm=\"" + realm + "\""}});
}

json HttpRequest::getDataJson() const {
    return Qvcp::parseJson(_data);
}

int HttpRequest::answer(const HttpResponse& response) {
    if (_state == ABORTED) return 1;
    // A chunked response with content leaves the request open for further parts, and an empty one
    // ends it. With a consumer set, the state is not changed here. It is set before sending, so it
    // holds even if send throws.
    if ((!response.chunked() || response.empty()) && !_consumer) _state = DONE;
    HttpConnection& conn = getHttpConnection();
    int result;
    if (_outputFilter) {
        HttpResponse filtered = _outputFilter(response);
        // Status and byte count come from the filtered response, since that is what the client
        // receives and the log should show.
        _responseStatus = filtered.getStatus();
        result = static_cast<int>(conn.send(filtered));
        _bytesTx = filtered.getBytesTx();
        // A stream answered in several calls sends its header block once.
        response._headersSent = filtered._headersSent;
    } else {
        _responseStatus = response.getStatus();
        result = static_cast<int>(conn.send(response));
        _bytesTx = response.getBytesTx();
    }
    return result;
}

int HttpRequest::sendRaw(const SerializableInterface& object) {
    if (_state == ABORTED) return 1;
    // Unlike answer(), this changes neither the state nor the figures for the access log.
    return static_cast<int>(getHttpConnection().send(object));
}

void HttpRequest::handleExpectContinue() {
    // An HTTP/1.0 client may not understand an interim answer (RFC 9110
    // 15.2): it sends its body without waiting for one.
    if (_expectAnswered || _state != OPEN || getVersion() != Http::HTTP_1_1 ||
        getHeader("expect") != "100-continue")
        return;
    // Marked before sending, so repeated calls produce at most one interim answer.
    _expectAnswered = true;
    getHttpConnection().send(HttpResponseContinue(*this));
}

void HttpRequest::setConsumer(std::unique_ptr<RequestConsumer>&& consumer) {
    _consumer = std::move(consumer);
    // Passing null only removes the current consumer; no callbacks are installed and reading is
    // not resumed here.
    if (!_consumer) return;
    HttpConnection& conn = getHttpConnection();
    _consumer->setContinueReadCb([&conn]() { conn.continueRead(); });
    conn.setBuffEmptyCb([this]() {
        // Tested at each call, because the consumer may have been removed since the callback was
        // installed.
        if (_consumer) _consumer->connectionBufferEmptyHandler();
    });
    // From here the consumer owns the request: the loop may finish and
    // delete it while a handler runner on this thread is still unwinding.
    HttpConnection::handOver(*this);
    // Uses the reference obtained earlier and no member, since the request itself may already be
    // gone after the hand-over.
    conn.continueRead();
}

void HttpRequest::writeAccessLog(int fd) const {
    // Without a session, or with an empty name, the field is written as "-", so the number of
    // fields stays the same.
    const std::string& user = _session ? _session->getUserName() : StringUtil::emptyString;
    const std::string& group = _session ? _session->getGroupName() : StringUtil::emptyString;
    std::string line;
    line.reserve(256);
    line += logField(getPeerAddr());
    line += ' ';
    line += user.empty() ? "-" : logField(user);
    line += ' ';
    line += group.empty() ? "-" : logField(group);
    line += " [";
    // The "C" locale keeps the month names in English whatever locale the process uses.
    line += Date::formatEpochLocal(_requestTime.toEpoch(), "%d/%b/%Y:%H:%M:%S %z", "C");
    line += "] \"";
    line += Http::methodNames.at(_method);
    line += ' ';
    line += logField(_target);
    line += ' ';
    line += Http::versionNames.at(_version);
    line += "\" ";
    line += std::to_string(static_cast<uint16_t>(_responseStatus));
    line += ' ';
    line += std::to_string(_bytesRx);
    line += ' ';
    line += std::to_string(_bytesTx);
    for (const char* name : {"referer", "user-agent"}) {
        auto it = _headers.find(name);
        // A header that was not sent is logged as "-", while one sent empty appears as an empty
        // pair of quotes.
        line += it == _headers.end() ? " \"-\"" : " \"" + logField(it->second) + "\"";
    }
    line += '\n';
    // The line is assembled first and written in one call, so output of other threads cannot land
    // between separately written fields. A failed write is ignored and does not disturb the
    // request.
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
}
