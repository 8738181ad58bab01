#pragma once

#include "Util/Json.h"

#include <map>
#include <string>
#include <vector>

class Jwk;

// A JSON Web Signature with a protected header and a JSON payload, signed
// with HS256, RS256 or ES256. One thread at a time. Failures throw
// std::runtime_error, TlsException (OpenSSL) or the JSON library's errors.
class Jws {
public:
    enum alg_t { ALG_HS256 = 0, ALG_RS256 = 1, ALG_ES256 = 2 };

    explicit Jws(alg_t alg);
    // Compact serialisation; nothing is verified here.
    explicit Jws(const std::string& compact);

    const json& getPayload() const { return payload; }
    void setPayload(const json& value);
    void addProtectedHeader(const std::string& name, const json& value);

    void calcDigest();
    // Signs the stored segments with the method of the key's type; does not
    // store the result. Throws TlsException when the key cannot sign.
    std::string calcSignature(Jwk& key);
    // Re-encodes changed segments, then signs; embedJwk puts the key's public
    // JWK into the header first.
    std::string sign(Jwk& key, bool embedJwk);
    // False unless the header's "alg" belongs to the key's type and the
    // signature is valid for the stored segments. RS256 and ES256 need only
    // the public key.
    bool check(Jwk& key);

    std::string serialize();
    // Flattened JSON form; throws while header or payload changes are not
    // yet encoded.
    json dump();

    static const std::map<alg_t, const char*> _algNames;

private:
    alg_t alg;
    json header;
    std::string headerB64;
    json payload;
    std::string payloadB64;
    std::string signature;
    std::vector<unsigned char> digest;
    bool modified = false;
};
