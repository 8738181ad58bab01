#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

class TlsCert;
class TlsKey;

// The TLS configuration shared by a group of sockets: certificate, key, extra
// chain, trusted CAs, ALPN list and an optional key-log file. Minimum protocol
// TLS 1.2. Peers are verified only once ca() was called; from then on a peer
// without a certificate fails the handshake in either role.
//
// Threads: configure it on one thread before any socket uses it and leave it
// unchanged afterwards. It must outlive every Socket and SSL made from it.
class TlsContext {
public:
    // 0 server, 1 client; any other value works in either role and starts
    // connections in the server role.
    enum mode_t : int { SERVER = 0, CLIENT = 1, GENERIC = 2 };

    // Throws TlsException "Can't create new SSL context".
    explicit TlsContext(mode_t mode);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Setting a certificate a second time starts from a fresh OpenSSL context:
    // key, chain, CAs, ALPN and key log must be set again (the host name stays).
    // Throws TlsException "Error while setting certificate".
    void cert(const TlsCert& cert);
    // PEM file: certificate, then its chain. Throws TlsException "Error while
    // loading certificate chain file '<path>'".
    void cert(const std::string& path);
    // Throws TlsException "Error while setting private key".
    void key(const TlsKey& key);
    // PEM file; never asks for a passphrase. Throws TlsException "Error while
    // loading private key file '<path>'" (with ": the key is encrypted, ..."
    // for a key that wants a passphrase), or "Private key file '<path>' does
    // not match the certificate" when a certificate is set and the key is not
    // its.
    void key(const std::string& path);
    // Replaces the extra chain certificates.
    void chain(const std::list<TlsCert>& chain);
    // Trusts exactly the concatenated DER certificates and verifies peers,
    // demanding a certificate whatever the role of the connection (a client
    // context's connection may serve). Bad data throws TlsException "d2i_X509() failed" and keeps
    // the previous store and verification.
    void ca(const uint8_t* der, size_t length);
    // Protocols in order of preference. Each must be 1 to 255 bytes, else
    // std::runtime_error "Invalid ALPN protocol string". Connections in the
    // client role offer the list; in the server role the client's preference
    // decides among the common protocols.
    void alpn(std::list<std::string> protocols);
    // Connections check that the verified peer certificate is for this name,
    // in either role; in the client role they also send it as SNI. Empty turns
    // both off. Set it before sockets are made.
    void hostName(const std::string& name);
    // Appends NSS key-log lines to path (created with mode 0600); empty turns
    // key logging off. Throws std::runtime_error "Can't open '<path>': <error>".
    void setKeyLog(const std::string& path);

    // A new SSL object on fd, in the connect state for mode 1, else in the
    // accept state. The caller frees it with SSL_free. Throws TlsException
    // "Error while creating SSL object" or "Can't attach SSL object to fd".
    SSL* newConnection(int fd);
    // Puts a connection made by this context in the client (connect) or
    // server (accept) state, swapping a method bound to the other role, and
    // sets its host-name check (both roles) and SNI (client role). Only
    // before its handshake has exchanged anything.
    void setRole(SSL* ssl, bool client) const;
    // The context that made ssl (null for a foreign SSL_CTX).
    static TlsContext* of(const SSL* ssl);
    mode_t getMode() const { return _mode; }

    static int alpnSelectProtoCb(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                                 const unsigned char* in, unsigned int inlen, void* arg);
    static int alpnNextProtoCb(SSL* ssl, const unsigned char** out, unsigned int* outlen, void* arg);
    static void _keylog_callback(const SSL* ssl, const char* line);

    static int32_t _instanceCount;

private:
    void build();
    void closeKeyLog();

    mode_t _mode;
    SSL_CTX* _ctx = nullptr;
    std::list<std::string> _alpn;
    std::vector<uint8_t> _alpnWire;
    X509* _certCopy = nullptr;
    bool _hasCert = false;
    std::string _hostName;
    FILE* _keyLog = nullptr;
};
