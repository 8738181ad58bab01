#pragma once

#include "Util/TlsKey.h"

#include <string>

class TlsKeyRsa : public virtual TlsKey {
public:
    // Keeps a deep copy; the caller keeps pkey. Throws std::runtime_error for a non-RSA key.
    explicit TlsKeyRsa(EVP_PKEY* pkey);
    // Generates a key with OpenSSL's default public exponent. Throws TlsException.
    explicit TlsKeyRsa(unsigned short bits);
    // NUL-terminated PEM. Throws TlsException, or std::runtime_error for a non-RSA key.
    explicit TlsKeyRsa(const char* pem);
    ~TlsKeyRsa() override = default;

    std::string getTypeString() const override;
    // Modulus size in bits. Throws TlsException.
    unsigned short size() const;
};
