#pragma once

#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Util/MailTransport.h"
#include "Util/cURLpp.h"

// Submits one message asynchronously by SMTP or SMTPS on the shared curl multi
// handle. At most a limited number of connection objects exist per host (3
// unless set): the constructor refuses one more with std::overflow_error.
//
// Threads: create, send and destroy transports on the event-loop thread (or
// serialise them); the completion callback and the dialogue log run on it.
class MailTransportSmtp final : public MailTransport {
public:
    enum authType { AUTH_PLAIN = 0, AUTH_LOGIN = 1, AUTH_ANY = 2 };
    enum TlsModes { STARTTLS_OPTIONAL = 0, STARTTLS_REQUIRED = 1, SMTPS = 2 };

    class SmtpConnection;
    // (id, success, the connection): keep it to read getError()/getLog().
    typedef std::function<void(unsigned long, bool, std::unique_ptr<SmtpConnection>)> callback_t;

    class SmtpConnection : public cURLpp {
    public:
        // Throws std::overflow_error "Maximum concurrent connections reached
        // for SMTP host <host>" when the host's limit is reached.
        SmtpConnection(unsigned long id, std::string host, std::string port, std::string user,
                       std::string password, authType auth, TlsModes tls, callback_t callback);
        ~SmtpConnection() override;

        // Starts the transfer; exactly one completion callback follows unless
        // this throws. The caller has made the connection own itself.
        void send(const std::string& from, std::list<std::string> recipients, std::string&& message);
        void enableLog() { _logEnabled = true; }
        bool isLogEnabled() const { return _logEnabled; }
        // The dialogue; client lines answering a 334 challenge are redacted.
        const std::string& getLog() const { return _log; }
        // The last 5xx reply line, else curl's error text.
        const char* getError() const;
        const std::string& getUrl() const { return _url; }

        void curlppCb_Complete();
        void curlppCb_Error(CURLcode code, const char* text);
        size_t curlCb_dataReader(char* buffer, unsigned long size, unsigned long nmemb);
        void curlCb_logReader(curl_infotype type, char* data, unsigned long size);

        static std::map<std::string, unsigned long> _smtpConnectionLimit;
        static std::map<std::string, unsigned long> _smtpConnectionCount;
        static const unsigned long _defaultConcurrentConnLimit;
        static std::mutex _tablesMtx;

    private:
        friend class MailTransportSmtp;
        void finish(bool success);

        std::unique_ptr<SmtpConnection> _self;
        unsigned long _id;
        std::string _host;
        std::string _port;
        std::string _user;
        std::string _password;
        authType _auth;
        bool _startTlsOptional;
        std::string _url;
        callback_t _callback;
        std::string _lastError;
        std::string _from;
        std::string _message;
        size_t _messageOffset = 0;
        bool _logEnabled = false;
        std::string _log;
        bool _redactNext = false;
        struct curl_slist* _recipients = nullptr;
    };

    MailTransportSmtp(unsigned long id, const std::string& host, const std::string& port,
                      const std::string& user, const std::string& password, authType auth, TlsModes tls,
                      const callback_t& callback);
    ~MailTransportSmtp() = default;

    // Hands the connection over and starts it; returns at once. A second call
    // throws "Email already sent". When starting fails the connection is
    // released (and its host count with it) before the exception leaves.
    void send(const std::string& from, std::list<std::string> recipients, std::string&& message) override;

    // Forwarded to the prepared connection; "Email already sent" after send().
    void enableLog();
    bool isLogEnabled() const;
    void setCaStore(const std::string& path);
    void setCaStore(const unsigned char* data, unsigned long length, cURLpp::caStoreType type);
    void sslVerifyStatus(bool verify);
    void sslVerifyPeer(bool verify);
    void sslVerifyHost(bool verify);
    void enableDebugLog(FILE* stream);

    // Applies to connections created afterwards.
    static void setHostConnectionLimit(const std::string& host, unsigned long limit);

private:
    SmtpConnection& connection() const;

    std::unique_ptr<SmtpConnection> _connection;
};
