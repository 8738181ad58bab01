#include "Socket/TlsContext.h"

#include "Util/TlsCert.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

int32_t TlsContext::_instanceCount = 0;

namespace {

// Keys are loaded unattended: a passphrase is never asked for, on any
// stream. asked (when set) learns that the key wanted one.
int refusePassphrase(char*, int, int, void* asked) {
    if (asked) *static_cast<bool*>(asked) = true;
    return -1;
}

}  // namespace

TlsContext::TlsContext(mode_t mode) : _mode(mode) {
    build();
    ++_instanceCount;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(_ctx);
    X509_free(_certCopy);
    closeKeyLog();
    --_instanceCount;
}

void TlsContext::build() {
    const SSL_METHOD* method = _mode == SERVER   ? TLS_server_method()
                               : _mode == CLIENT ? TLS_client_method()
                                                 : TLS_method();
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) throw TlsException::withStack("Can't create new SSL context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // Lets a connection find its context again (key log, role changes).
    SSL_CTX_set_ex_data(ctx, 0, this);
    SSL_CTX_set_default_passwd_cb(ctx, refusePassphrase);
    SSL_CTX_free(_ctx);
    _ctx = ctx;
}

void TlsContext::cert(const TlsCert& cert) {
    if (_hasCert) build();
    X509* copy = X509_dup(cert.x509());
    if (!copy || SSL_CTX_use_certificate(_ctx, copy) != 1) {
        X509_free(copy);
        throw TlsException::withStack("Error while setting certificate");
    }
    X509_free(_certCopy);
    _certCopy = copy;
    if (STACK_OF(X509)* chain = cert.chain()) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = X509_dup(sk_X509_value(chain, i));
            if (c && SSL_CTX_add_extra_chain_cert(_ctx, c) != 1) X509_free(c);
        }
    }
    _hasCert = true;
}

void TlsContext::cert(const std::string& path) {
    if (_hasCert) build();
    if (SSL_CTX_use_certificate_chain_file(_ctx, path.c_str()) != 1)
        throw TlsException::withStack("Error while loading certificate chain file '" + path + "'");
    _hasCert = true;
}

void TlsContext::key(const TlsKey& key) {
    if (SSL_CTX_use_PrivateKey(_ctx, key.pkey()) != 1)
        throw TlsException::withStack("Error while setting private key");
}

void TlsContext::key(const std::string& path) {
    bool asked = false;
    SSL_CTX_set_default_passwd_cb_userdata(_ctx, &asked);
    const int loaded = SSL_CTX_use_PrivateKey_file(_ctx, path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(_ctx, nullptr);
    if (loaded != 1 && asked) {
        ERR_clear_error();
        throw TlsException("Error while loading private key file '" + path +
                           "': the key is encrypted, and no passphrase is asked for");
    }
    if (loaded != 1) throw TlsException::withStack("Error while loading private key file '" + path + "'");
    // A key of another type than the certificate's loads beside it without a
    // word, and every handshake would fail later.
    if (_hasCert && SSL_CTX_check_private_key(_ctx) != 1)
        throw TlsException::withStack("Private key file '" + path + "' does not match the certificate");
}

void TlsContext::chain(const std::list<TlsCert>& chain) {
    SSL_CTX_clear_extra_chain_certs(_ctx);
    for (const TlsCert& c : chain) {
        X509* copy = X509_dup(c.x509());
        if (copy && SSL_CTX_add_extra_chain_cert(_ctx, copy) != 1) X509_free(copy);
    }
}

void TlsContext::ca(const uint8_t* der, size_t length) {
    X509_STORE* store = X509_STORE_new();
    if (!store) throw TlsException::withStack("d2i_X509() failed");
    const unsigned char* p = der;
    const unsigned char* end = der + length;
    while (p < end) {
        X509* c = d2i_X509(nullptr, &p, static_cast<long>(end - p));
        if (!c) {
            X509_STORE_free(store);
            throw TlsException::withStack("d2i_X509() failed");
        }
        X509_STORE_add_cert(store, c);
        X509_free(c);
    }
    SSL_CTX_set_cert_store(_ctx, store);
    // Every mode demands the certificate: a client context's connection may
    // take the server role, where SSL_VERIFY_PEER alone lets a peer without
    // certificate in. (In the client role the flag changes nothing.)
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

void TlsContext::alpn(std::list<std::string> protocols) {
    std::vector<uint8_t> wire;
    for (const std::string& p : protocols) {
        if (p.empty() || p.size() > 255) throw std::runtime_error("Invalid ALPN protocol string");
        wire.push_back(static_cast<uint8_t>(p.size()));
        wire.insert(wire.end(), p.begin(), p.end());
    }
    // Offered in the client role too; a connection in the server role
    // ignores it and selects through the callback.
    if (SSL_CTX_set_alpn_protos(_ctx, wire.data(), unsigned(wire.size())) != 0)
        throw TlsException::withStack("Error while setting ALPN protocols");
    _alpn = std::move(protocols);
    _alpnWire = std::move(wire);
    SSL_CTX_set_alpn_select_cb(_ctx, alpnSelectProtoCb, this);
    SSL_CTX_set_next_protos_advertised_cb(_ctx, alpnNextProtoCb, this);
}

void TlsContext::hostName(const std::string& name) {
    _hostName = name;
}

void TlsContext::closeKeyLog() {
    if (_keyLog) fclose(_keyLog);
    _keyLog = nullptr;
}

void TlsContext::setKeyLog(const std::string& path) {
    if (path.empty()) {
        SSL_CTX_set_keylog_callback(_ctx, nullptr);
        closeKeyLog();
        return;
    }
    closeKeyLog();
    // Created 0600 from the start: the file holds session secrets.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("Can't open '" + path + "': " + strerror(err));
    }
    fchmod(fd, 0600);
    _keyLog = f;
    SSL_CTX_set_keylog_callback(_ctx, _keylog_callback);
}

SSL* TlsContext::newConnection(int fd) {
    SSL* ssl = SSL_new(_ctx);
    if (!ssl) throw TlsException::withStack("Error while creating SSL object");
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        throw TlsException::withStack("Can't attach SSL object to fd");
    }
    setRole(ssl, _mode == CLIENT);
    return ssl;
}

void TlsContext::setRole(SSL* ssl, bool client) const {
    // A role-bound method cannot run the other role's handshake ("called a
    // function you should not call"): swap it. Both share one version, so
    // OpenSSL only replaces the pointer; the state change below restarts the
    // state machine.
    const SSL_METHOD* method = SSL_get_ssl_method(ssl);
    if (client && method == TLS_server_method())
        SSL_set_ssl_method(ssl, TLS_client_method());
    else if (!client && method == TLS_client_method())
        SSL_set_ssl_method(ssl, TLS_server_method());
    if (client)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    // The host-name check holds in both roles: in the server role it applies
    // to the client's certificate. SNI is only sent by a client.
    SSL_set1_host(ssl, _hostName.empty() ? nullptr : _hostName.c_str());
    if (client && !_hostName.empty())
        SSL_set_tlsext_host_name(ssl, _hostName.c_str());
    else
        SSL_set_tlsext_host_name(ssl, nullptr);
}

TlsContext* TlsContext::of(const SSL* ssl) {
    return static_cast<TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
}

int TlsContext::alpnSelectProtoCb(SSL*, const unsigned char** out, unsigned char* outlen,
                                  const unsigned char* in, unsigned int inlen, void* arg) {
    const TlsContext* self = static_cast<const TlsContext*>(arg);
    unsigned int i = 0;
    while (i < inlen) {
        unsigned int len = in[i];
        if (i + 1 + len > inlen) return SSL_TLSEXT_ERR_NOACK;
        for (const std::string& p : self->_alpn) {
            if (p.size() == len && std::memcmp(p.data(), in + i + 1, len) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

int TlsContext::alpnNextProtoCb(SSL*, const unsigned char** out, unsigned int* outlen, void* arg) {
    const TlsContext* self = static_cast<const TlsContext*>(arg);
    *out = self->_alpnWire.data();
    *outlen = static_cast<unsigned int>(self->_alpnWire.size());
    return SSL_TLSEXT_ERR_OK;
}

void TlsContext::_keylog_callback(const SSL* ssl, const char* line) {
    auto* self = static_cast<TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
    if (!self || !self->_keyLog) return;
    fputs(line, self->_keyLog);
    fputc('\n', self->_keyLog);
    fflush(self->_keyLog);
}
