/*
 * Sends one mail through curl's multi interface and reports the outcome through a callback. The
 * transport holds a prepared connection until send() moves it into the connection's own _self, so
 * the object stays alive while curl works. Curl then pulls the message through the reader callback
 * and reports completion or an error, and finish() passes ownership on to the caller's callback. A
 * mutex guards two static tables that count live connections per host and hold the limits set for
 * them. Options such as the CA store or the log must be set before send(), because afterwards the
 * transport has no connection left.
 */
#include "Util/MailTransportSmtp.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "Util/StringUtil.h"

std::map<std::string, unsigned long> MailTransportSmtp::SmtpConnection::_smtpConnectionLimit;
std::map<std::string, unsigned long> MailTransportSmtp::SmtpConnection::_smtpConnectionCount;
// Applies to a host without an entry in _smtpConnectionLimit.
const unsigned long MailTransportSmtp::SmtpConnection::_defaultConcurrentConnLimit = 3;
std::mutex MailTransportSmtp::SmtpConnection::_tablesMtx;

// ---------------------------------------------------------------------------
// Connection

MailTransportSmtp::SmtpConnection::SmtpConnection(unsigned long id, std::string host, std::string port,
                                                  std::string user, std::string password, authType auth,
                                                  TlsModes tls, callback_t callback)
    : _id(id),
      _host(std::move(host)),
      _port(std::move(port)),
      _user(std::move(user)),
      _password(std::move(password)),
      _auth(auth),
      _startTlsOptional(tls == STARTTLS_OPTIONAL),
      _callback(std::move(callback)) {
    {
        // The lookup and the increment share one lock, so two threads cannot both take the last
        // free place.
        std::lock_guard<std::mutex> lock(_tablesMtx);
        unsigned long& count = _smtpConnectionCount[_host];
        auto limit = _smtpConnectionLimit.find(_host);
        unsigned long max = limit != _smtpConnectionLimit.end() ? limit->second : _defaultConcurrentConnLimit;
        // With the default of 3, a count of 2 gives 3 > 3, which is false, and the connection is
        // accepted; a count of 3 gives 4 > 3 and is refused. A limit of 0 refuses each new
        // connection.
        if (count + 1 > max)
            throw std::overflow_error("Maximum concurrent connections reached for SMTP host " + _host);
        // Counted only after the check: when a constructor throws, the destructor does not run, so
        // a refused connection could never give its place back.
        ++count;
    }
    _url = std::string(tls == SMTPS ? "smtps://" : "smtp://") + _host + ":" + _port;
}

MailTransportSmtp::SmtpConnection::~SmtpConnection() {
    detachTransfer();  // the running transfer uses _recipients
    curl_slist_free_all(_recipients);
    // Gives the host's place back. The place is held for as long as the object lives, so a
    // callback that keeps the connection to read its log also keeps the place occupied.
    std::lock_guard<std::mutex> lock(_tablesMtx);
    auto it = _smtpConnectionCount.find(_host);
    if (it != _smtpConnectionCount.end() && it->second > 0) --it->second;
}

void MailTransportSmtp::SmtpConnection::send(const std::string& from, std::list<std::string> recipients,
                                             std::string&& message) {
    // Sender and message become members because the transfer outlives this call.
    _from = from;
    _message = std::move(message);
    _messageOffset = 0;
    _lastError.clear();
    setGenericExecuteOpts(false, false);

    CURLcode rc = curl_easy_setopt(_curl, CURLOPT_URL, _url.c_str());
    // CURLUSESSL_TRY carries on in plain text when the server offers no STARTTLS, while
    // CURLUSESSL_ALL makes the transfer fail.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(_curl, CURLOPT_USE_SSL,
                              _startTlsOptional ? (long)CURLUSESSL_TRY : (long)CURLUSESSL_ALL);
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));

    auto fail = [this](CURLcode code) {
        throw std::runtime_error(std::string(curl_easy_strerror(code)) + "\n\n" + getError());
    };
    if (!_user.empty()) {
        // Indexed by authType, so the order must match the enum values: AUTH_LOGIN is 1 and
        // selects "AUTH=LOGIN".
        static const char* const loginOptions[] = {"AUTH=PLAIN", "AUTH=LOGIN", "AUTH=*"};
        rc = curl_easy_setopt(_curl, CURLOPT_USERNAME, _user.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_PASSWORD, _password.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(_curl, CURLOPT_LOGIN_OPTIONS, loginOptions[_auth]);
        if (rc != CURLE_OK) fail(rc);
    }

    // Curl keeps only a pointer to the recipient list, so the list is a member and has to stay
    // until the transfer is detached.
    curl_slist_free_all(_recipients);
    _recipients = nullptr;
    for (const std::string& r : recipients) {
        struct curl_slist* list = curl_slist_append(_recipients, r.c_str());
        // On failure curl_slist_append returns null and leaves the old list intact. Storing the
        // result only after this check keeps that list owned by _recipients, for the destructor to
        // free.
        if (list == nullptr) fail(CURLE_OUT_OF_MEMORY);
        _recipients = list;
    }
    rc = curl_easy_setopt(_curl, CURLOPT_MAIL_FROM, _from.c_str());
    if (rc == CURLE_OK && _recipients != nullptr)
        rc = curl_easy_setopt(_curl, CURLOPT_MAIL_RCPT, _recipients);
    if (rc != CURLE_OK) fail(rc);

    setWriteCallback(
        [this](char* buffer, size_t size, size_t nmemb) { return curlCb_dataReader(buffer, size, nmemb); });
    rc = curl_easy_setopt(_curl, CURLOPT_UPLOAD, 1L);
    if (rc != CURLE_OK) fail(rc);

    // The debug callback also picks up the 5xx line for getError(), so with the log off getError()
    // falls back to curl's text.
    if (_logEnabled)
        setDebugCallback(
            [this](curl_infotype type, char* data, size_t size) { curlCb_logReader(type, data, size); });
    setCompleteCallback([this]() { curlppCb_Complete(); });
    setErrorCallback([this](CURLcode code, const char* text) { curlppCb_Error(code, text); });

    // Adding the handle is the last step: an exception before it leaves no transfer running, and
    // send() in the transport can simply drop the connection.
    std::lock_guard<std::mutex> lock(_multiMtx);
    if (multiHandle() == nullptr)
        throw std::runtime_error("cURLpp::execute() called without event loop initialization");
    CURLMcode mrc = curl_multi_add_handle(multiHandle(), _curl);
    if (mrc != CURLM_OK) throw std::runtime_error(curl_multi_strerror(mrc));
}

const char* MailTransportSmtp::SmtpConnection::getError() const {
    return _lastError.empty() ? cURLpp::getError() : _lastError.c_str();
}

size_t MailTransportSmtp::SmtpConnection::curlCb_dataReader(char* buffer, unsigned long size,
                                                            unsigned long nmemb) {
    // Returning 0 tells curl that the upload is complete. A message of 100 bytes read into a
    // buffer of 64 gives 64, then 36, and then 0, because the emptied string leaves nothing to
    // copy.
    size_t want = size * nmemb;
    size_t left = _message.size() - _messageOffset;
    size_t n = want < left ? want : left;
    std::memcpy(buffer, _message.data() + _messageOffset, n);
    _messageOffset += n;
    if (_messageOffset == _message.size()) {
        // Done with it: do not keep the whole message until completion.
        std::string().swap(_message);
        _messageOffset = 0;
    }
    return n;
}

void MailTransportSmtp::SmtpConnection::curlCb_logReader(curl_infotype type, char* data, unsigned long size) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return;
    std::string line = StringUtil::ctrim(std::string(data, size));
    switch (type) {
        case CURLINFO_TEXT:
            _log += "** " + line + "\n";
            break;
        case CURLINFO_HEADER_IN:
            // The flag covers one client line. AUTH LOGIN brings two 334 challenges, for user name
            // and password, and each sets it again.
            if (StringUtil::startsWith(line, "334")) {
                _redactNext = true;
            } else if (line.size() > 3 && line[0] == '5' &&
                       std::isdigit(static_cast<unsigned char>(line[1])) &&
                       std::isdigit(static_cast<unsigned char>(line[2])) &&
                       std::isspace(static_cast<unsigned char>(line[3]))) {
                // White space is required after the code, so "550 No such user" is stored but a
                // continuation line such as "550-No such user" is only logged.
                _lastError = line;
            }
            _log += "<< " + line + "\n";
            break;
        default:
            if (_redactNext) {
                _log += ">> ~~ REDACTED ~~\n";
                _redactNext = false;
            } else {
                _log += ">> " + line + "\n";
            }
            break;
    }
}

void MailTransportSmtp::SmtpConnection::finish(bool success) {
    // The connection may be destroyed during the callback, so ownership and the callback are first
    // moved or copied into locals. No member may be touched after the call. Without a callback,
    // the local pointer destroys the connection on return.
    std::unique_ptr<SmtpConnection> self = std::move(_self);
    callback_t callback = _callback;
    if (callback) callback(_id, success, std::move(self));
}

void MailTransportSmtp::SmtpConnection::curlppCb_Complete() {
    finish(true);
}
void MailTransportSmtp::SmtpConnection::curlppCb_Error(CURLcode, const char*) {
    finish(false);
}

// ---------------------------------------------------------------------------
// Transport

MailTransportSmtp::MailTransportSmtp(unsigned long id, const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& password, authType auth,
                                     TlsModes tls, const callback_t& callback)
    : _connection(std::make_unique<SmtpConnection>(id, host, port, user, password, auth, tls, callback)) {}

MailTransportSmtp::SmtpConnection& MailTransportSmtp::connection() const {
    if (!_connection) throw std::runtime_error("Email already sent");
    return *_connection;
}

void MailTransportSmtp::send(const std::string& from, std::list<std::string> recipients,
                             std::string&& message) {
    // The raw pointer is needed because the next line empties _connection; from then on
    // connection() throws.
    SmtpConnection* conn = &connection();
    conn->_self = std::move(_connection);
    try {
        conn->send(from, std::move(recipients), std::move(message));
    } catch (...) {
        // Not started: nothing will complete it, so release it and its count.
        std::unique_ptr<SmtpConnection> dead = std::move(conn->_self);
        throw;
    }
}

void MailTransportSmtp::enableLog() {
    connection().enableLog();
}
bool MailTransportSmtp::isLogEnabled() const {
    return connection().isLogEnabled();
}
void MailTransportSmtp::setCaStore(const std::string& path) {
    connection().setCaStore(path);
}
void MailTransportSmtp::setCaStore(const unsigned char* data, unsigned long length,
                                   cURLpp::caStoreType type) {
    connection().setCaStore(data, length, type);
}
void MailTransportSmtp::sslVerifyStatus(bool verify) {
    connection().sslVerifyStatus(verify);
}
void MailTransportSmtp::sslVerifyPeer(bool verify) {
    connection().sslVerifyPeer(verify);
}
void MailTransportSmtp::sslVerifyHost(bool verify) {
    connection().sslVerifyHost(verify);
}
void MailTransportSmtp::enableDebugLog(FILE* stream) {
    connection().enableDebugLog(stream);
}

void MailTransportSmtp::setHostConnectionLimit(const std::string& host, unsigned long limit) {
    // Lowering a limit below the current count closes nothing; new connections are refused until
    // enough old ones are destroyed.
    std::lock_guard<std::mutex> lock(SmtpConnection::_tablesMtx);
    SmtpConnection::_smtpConnectionLimit[host] = limit;
}
