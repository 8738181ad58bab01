#pragma once

#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Request.h"
#include "Util/Json.h"

#include <memory>
#include <string>

class QvcpConnection;

// One received packet together with the connection it came on. The
// connection owns it: it lives in the connection's active list until
// QvcpConnection::finish(), and is destroyed afterwards on the loop thread
// (next read, or with the connection). Used by one thread at a time (the
// loop thread while it is read, then the thread that runs its handler);
// abort() and answer() may come from any thread while it is not finished.
class QvcpRequest : public Request, public QvcpPacket {
public:
    explicit QvcpRequest(QvcpConnection* connection);
    ~QvcpRequest() override = default;

    // The connection's peer data. Without a connection they throw
    // std::runtime_error "No connection (invalid use?)".
    const std::string& getPeerAddr() const override;
    const std::string& getPeerPort() const override;
    int getPeerPid() const override;
    uint32_t getPeerUid() const override;
    uint32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;

    QvcpConnection* getQvcpConnection() const;

    // Sends packet on the request's connection: 0 queued, 1 closed, 2 queued
    // with back-pressure. Without a connection it throws std::runtime_error
    // "Only incoming packets can be used to answer!". Any thread.
    unsigned answer(const QvcpPacket& packet);

    // Parses the data once, on demand; JSON null when the packet had no data.
    // A parse failure throws the json library's parse error and leaves the
    // parsed data empty.
    json& getDataJson();
    // Parses whenever nothing is parsed yet, also an empty data part (which
    // then throws the parse error).
    const json& getDataJson() const;

    // Looks only at data parsed before: a string member of a json request,
    // else the empty string.
    const std::string& operator[](const std::string& name) const override;
    // The value when pattern (not anchored) matches it; otherwise throws
    // Qvcp::exception 400 "Invalid value for '<name>'".
    const std::string& getParam(const std::string& name, const char* pattern) const override;
    bool hasParam(const std::string& name) const override;
    // "lang" of the parsed data, else "en".
    std::string getLanguage() const override;
    // Marks the request aborted; handlers may poll isAborted(). Any thread.
    void abort() override;

    // Keeps hold alive as long as the request: whatever it accounts for (the
    // memory of the packet and its parsed data) ends with it.
    void keepUntilDestroyed(std::shared_ptr<void> hold) { _hold = std::move(hold); }
    // Keeps hold alive until the request is finished (QvcpConnection::finish,
    // on the finishing thread), or dropped unfinished by its connection.
    // Loop thread, before the request is dispatched.
    void keepUntilFinished(std::shared_ptr<void> hold) { _untilFinished = std::move(hold); }

private:
    friend class QvcpConnection;

    const json* stringMember(const std::string& name) const;

    // Released after the parsed data it accounts for.
    std::shared_ptr<void> _hold;
    mutable json _parsed;
    // Taken out by the connection when the request is finished.
    std::shared_ptr<void> _untilFinished;
};
