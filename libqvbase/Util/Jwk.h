#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
class TlsKey;

// One JSON Web Key: a symmetric ("oct") key, or an RSA or EC key pair or
// public key. Immutable after construction; not copyable. Failures throw
// std::runtime_error, or TlsException for failures inside OpenSSL.
class Jwk {
public:
    enum kty_t : int32_t { KTY_NONE = 0, KTY_OCT = 1, KTY_RSA = 2, KTY_EC = 3 };

    // Independent copy of the key, private part included.
    explicit Jwk(const TlsKey& key);
    // Reads a JWK object ("oct", "RSA", "EC" with P-256, P-384 or P-521).
    explicit Jwk(const json& jwk);
    ~Jwk();
    Jwk(const Jwk&) = delete;
    Jwk& operator=(const Jwk&) = delete;

    kty_t getKeyType() const { return keyType; }
    // KTY_OCT only; owned by the Jwk.
    const std::vector<unsigned char>& getKeyOctet() const;
    // KTY_RSA and KTY_EC only; borrowed.
    EVP_PKEY* getKeyPkey();
    // The public members only; null for an "oct" key without "kid" and "use".
    json getPublicKey() const;
    // SHA-256 over the compact public JWK (the RFC 7638 thumbprint while
    // "kid" and "use" are empty).
    std::vector<unsigned char> getFingerprint() const;

    void parseJsonEc(const json& jwk);
    void parseJsonRsa(const json& jwk);

    static const std::map<int, std::string> _curveNamesNid;
    static const std::map<std::string, std::string> _curveNamesString;

private:
    kty_t keyType = KTY_NONE;
    std::unique_ptr<std::vector<unsigned char>> octets;  // KTY_OCT
    EVP_PKEY* pkey = nullptr;                            // KTY_RSA, KTY_EC
    std::string kid;
    std::string use;
};
