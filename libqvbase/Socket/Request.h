#pragma once

#include "Socket/PeerInfoInterface.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Connection;
class Session;

// Base of the objects that request handlers attach to a request.
class RSStorage {
public:
    virtual ~RSStorage() = default;
};

// The protocol-independent view of one incoming request: its peer, its
// connection, language and parameters, and a per-request storage.
class Request : public PeerInfoInterface {
public:
    // connection may be null for a request that was not received.
    explicit Request(Connection* connection);
    // Deletes the session; derived requests must not delete it again.
    virtual ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    virtual std::string getLanguage() const = 0;
    // The parameter's value, or an empty string.
    virtual const std::string& operator[](const std::string& name) const = 0;
    // The value when it matches regex; otherwise the protocol's exception.
    virtual const std::string& getParam(const std::string& name, const char* regex) const = 0;
    virtual bool hasParam(const std::string& name) const = 0;
    virtual void abort() = 0;

    Connection* getConnection() const { return _connection; }
    // Unique for the process's life: other threads and tables name the
    // request by it, never by its address, which a later one may get.
    uint64_t id() const { return _id; }
    Session* getSession() const { return _session; }
    // Takes ownership (a previous session is deleted).
    void setSession(Session* session);

    // Throws std::out_of_range "map::at" for a missing key. Any thread.
    RSStorage* getStorage(const std::string& key);
    const RSStorage* getStorage(const std::string& key) const;
    // Stores value under key (replacing an entry). Any thread.
    void setStorage(const std::string& key, std::shared_ptr<RSStorage> value);
    // Owner's thread only, while no other thread touches the storage.
    bool hasStorage(const std::string& key) const;
    // A missing key is not an error. Any thread.
    void removeStorage(const std::string& key);
    // Owner's thread only.
    void clearStorage();

protected:
    const uint64_t _id;
    Connection* _connection;
    Session* _session = nullptr;
    std::map<std::string, std::shared_ptr<RSStorage>> _storage;
    mutable std::mutex _storageMutex;
};
