#pragma once

#include "Util/TlsKey.h"

#include <map>
#include <string>
#include <vector>

class TlsKeyEc : public virtual TlsKey {
public:
    enum curveTypes : int { CURVE_P256 = 0, CURVE_P384 = 1, CURVE_P521 = 2 };

    // Keeps a deep copy; the caller keeps pkey. Throws std::runtime_error for a non-EC key.
    explicit TlsKeyEc(EVP_PKEY* pkey);
    // Generates a key. A curve outside the table throws std::out_of_range.
    explicit TlsKeyEc(curveTypes curve);
    // NUL-terminated PEM. Throws TlsException, or std::runtime_error for a non-EC key.
    explicit TlsKeyEc(const char* pem);
    // Advances *der past the bytes consumed. Throws like the PEM form.
    TlsKeyEc(const unsigned char** der, unsigned long length);
    // Raw private scalar, unsigned big-endian. Throws TlsException.
    TlsKeyEc(curveTypes curve, const std::vector<unsigned char>& priv);
    ~TlsKeyEc() override = default;

    std::string getTypeString() const override;
    // The group name as OpenSSL reports it, or "unknown".
    std::string getCurveName() const;

    static const std::map<curveTypes, int> _curveNidMap;
    static const std::map<curveTypes, std::string> _curveNameMap;
};
