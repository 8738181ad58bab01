#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

// A private key (one OpenSSL EVP_PKEY). TlsKeyEc and TlsKeyRsa are the two
// kinds. Keys are immutable after construction; use dup() for a copy. Every
// member may be called from any thread; one object is not locked.
class TlsKey {
public:
    enum types { TYPE_EC = 0, TYPE_RSA = 1 };

    virtual ~TlsKey();
    TlsKey(const TlsKey&) = delete;
    TlsKey& operator=(const TlsKey&) = delete;

    virtual std::string getTypeString() const = 0;

    // Reads the first private-key PEM block of a regular file of at most
    // 20480 bytes (blocks before it are logged and skipped). passphrase may be
    // null. Throws TlsException; never returns an empty pointer.
    static std::unique_ptr<TlsKey> loadFile(const char* path, const char* passphrase);
    // PEM in memory, no scan. Throws TlsException.
    static std::unique_ptr<TlsKey> loadString(const char* data, unsigned long length, const char* passphrase);
    // name: "rsa-1024", "rsa-2048", "rsa-4096", "ec-prime256v1", "ec-secp384r1",
    // "ec-secp521r1"; anything else throws std::runtime_error.
    static std::unique_ptr<TlsKey> generate(const std::string& name);
    // Deep copy, independent of key.
    static std::unique_ptr<TlsKey> dup(const TlsKey& key);

    // Unencrypted private key PEM. Export members throw TlsException.
    std::string pem() const;
    std::string pemPublic() const;
    std::vector<unsigned char> derPublic() const;
    // DER SubjectPublicKeyInfo.
    std::vector<unsigned char> derPublicSpki() const;

    // Borrowed; the key keeps owning it.
    EVP_PKEY* pkey() const { return _pkey; }
    types getType() const { return _type; }

protected:
    explicit TlsKey(types type) : _type(type) {}

    EVP_PKEY* _pkey = nullptr;
    types _type;
};
