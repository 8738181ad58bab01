/*
 * Builds, parses, signs and verifies compact JSON Web Signatures through OpenSSL. Header and
 * payload are held twice, as JSON and as encoded text, and signatures cover the text, so a parsed
 * token is checked over the very characters received. Setters change only the JSON and raise
 * modified; serialize() renews the text and lowers the flag, and sign() calls it when needed
 * before calcSignature(). RSA and EC keys sign the SHA-256 value that calcDigest() leaves in
 * digest, while HMAC reads the two segments directly.
 */
#include "Util/Jws.h"

#include "Util/Base64.h"
#include "Util/Jwk.h"
#include "Util/TlsException.h"
#include "Util/TlsPtr.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <stdexcept>

using namespace tlsptr;

// Doubles as the list of supported algorithms: both constructors refuse a value that has no entry,
// and check() reads the name with at(), so each value algForKey() returns must be present here.
const std::map<Jws::alg_t, const char*> Jws::_algNames = {
    {ALG_HS256, "HS256"}, {ALG_RS256, "RS256"}, {ALG_ES256, "ES256"}};

namespace {

json parseSegment(const std::string& segment) {
    std::vector<unsigned char> bytes;
    Base64::decode(segment, bytes, true);  // what decodes before a bad character is used
    return json::parse(bytes.begin(), bytes.end());
}

std::string jsonB64(const json& value) {
    return Base64::encode(value.dump(), true, 0);
}

// Octet length of one coordinate (and of r and s) of the key's curve.
size_t curveBytes(EVP_PKEY* pkey) {
    // Rounds up to whole bytes: 256 bits give (256 + 7) / 8 = 32 and 521 bits give (521 + 7) / 8 =
    // 66, where plain division would yield 65.
    return size_t(EVP_PKEY_get_bits(pkey) + 7) / 8;
}

// Lets check() derive the method from the key instead of from the token. calcSignature() switches
// over the same key types, so a new type has to be added to both.
Jws::alg_t algForKey(Jwk::kty_t type) {
    switch (type) {
        case Jwk::KTY_OCT:
            return Jws::ALG_HS256;
        case Jwk::KTY_RSA:
            return Jws::ALG_RS256;
        case Jwk::KTY_EC:
            return Jws::ALG_ES256;
        default:
            throw std::runtime_error("Unknown/unsupported key type");
    }
}

// Signs a finished digest, not the message. For an EC key the result is DER, which calcSignature()
// still has to convert.
std::vector<unsigned char> pkeySign(EVP_PKEY* pkey, const std::vector<unsigned char>& digest, bool rsa) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0)
        throw TlsException::withStack("EVP_PKEY_sign_init() failed");
    // The padding call is valid for RSA keys only, hence the flag. Naming SHA-256 also makes
    // OpenSSL put the hash's identifier into the RSA block, which verification expects.
    if ((rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
        throw TlsException::withStack("EVP_PKEY_CTX_set_signature_md() failed");
    size_t len = 0;
    // With a null buffer this call only reports an upper bound for the length.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) <= 0)
        throw TlsException::withStack("EVP_PKEY_sign() failed");
    std::vector<unsigned char> sig(len, 0);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) <= 0)
        throw TlsException::withStack("EVP_PKEY_sign() failed");
    // An ECDSA signature in DER varies in length: for a 256-bit curve the bound is 72 bytes, and
    // the second call often writes 70 or 71, so the unused tail is cut off.
    sig.resize(len);
    return sig;
}

}  // namespace

Jws::Jws(alg_t a) : alg(a) {
    auto it = _algNames.find(a);
    if (it == _algNames.end()) throw std::runtime_error("Jws: unknown algorithm");
    header = json::object({{"alg", it->second}});
    // The header is not encoded yet: the first sign() must encode it.
    modified = true;
}

Jws::Jws(const std::string& compact) {
    size_t dot1 = compact.find('.');
    if (dot1 == std::string::npos) throw std::runtime_error("Jws: invalid input data");
    size_t dot2 = compact.find('.', dot1 + 1);
    if (dot2 == std::string::npos) throw std::runtime_error("Jws: invalid input data");
    // For "aaa.bbb.ccc" dot1 is 3 and dot2 is 7, so the payload is the 3 characters from index 4
    // and the signature starts at 8. The segments are kept as received and modified stays false,
    // because encoding the JSON again could change spacing or key order and with it the digest.
    headerB64 = compact.substr(0, dot1);
    header = parseSegment(headerB64);
    if (!header.is_object() || !header.contains("alg")) throw std::runtime_error("JWS: missing 'alg' header");
    const json& a = header.at("alg");
    // get_ref() throws the JSON library's own type error for anything but a string, so the type is
    // tested first.
    if (!a.is_string()) throw std::runtime_error("JWS: 'alg' is not a string");
    const std::string& name = a.get_ref<const std::string&>();
    bool found = false;
    for (const auto& [value, text] : _algNames)
        if (name == text) {
            alg = value;
            found = true;
        }
    if (!found) throw std::runtime_error("JWS: unknown algorithm");
    payloadB64 = compact.substr(dot1 + 1, dot2 - dot1 - 1);
    payload = parseSegment(payloadB64);
    signature = compact.substr(dot2 + 1);
}

void Jws::setPayload(const json& value) {
    payload = value;
    modified = true;
}

void Jws::addProtectedHeader(const std::string& name, const json& value) {
    header[name] = value;
    modified = true;
}

void Jws::calcDigest() {
    if (_algNames.find(alg) == _algNames.end())
        throw std::runtime_error("Jws::calcDigest: unknown algorithm");
    const EVP_MD* md = EVP_sha256();
    std::vector<unsigned char> out(size_t(EVP_MD_get_size(md)));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit(ctx.get(), md)) throw TlsException::withStack("Jws::calcDigest");
    unsigned int len = 0;
    // Feeding the pieces in turn hashes the same bytes as the joined text "header.payload". The
    // HMAC branch of calcSignature() must keep the same order and the same dot.
    if (!EVP_DigestUpdate(ctx.get(), headerB64.data(), headerB64.size()) ||
        !EVP_DigestUpdate(ctx.get(), ".", 1) ||
        !EVP_DigestUpdate(ctx.get(), payloadB64.data(), payloadB64.size()) ||
        !EVP_DigestFinal_ex(ctx.get(), out.data(), &len))
        throw TlsException::withStack("Jws::calcDigest");
    digest = std::move(out);
}

std::string Jws::calcSignature(Jwk& key) {
    switch (key.getKeyType()) {
        case Jwk::KTY_OCT: {
            Ptr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
            if (!mac) throw TlsException::withStack("EVP_MAC_fetch(HMAC) failed");
            MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
            // The context holds its own reference to the algorithm, so this one can go early.
            mac.reset();
            if (!ctx) throw TlsException::withStack("EVP_MAC_CTX_new() failed");
            char digestName[] = "SHA256";
            OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                   OSSL_PARAM_construct_end()};
            const auto& k = key.getKeyOctet();
            // HMAC with SHA-256 writes 32 bytes, so the buffer has room to spare; len receives the
            // real size and limits what is encoded.
            unsigned char out[64];
            size_t len = 0;
            if (!EVP_MAC_init(ctx.get(), k.data(), k.size(), params) ||
                !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(headerB64.data()),
                                headerB64.size()) ||
                !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>("."), 1) ||
                !EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(payloadB64.data()),
                                payloadB64.size()) ||
                !EVP_MAC_final(ctx.get(), out, &len, sizeof out))
                throw TlsException::withStack("HMAC failed");
            return Base64::encode(out, len, true, 0);
        }
        case Jwk::KTY_RSA:
            calcDigest();
            return Base64::encode(pkeySign(key.getKeyPkey(), digest, true), true, 0);
        case Jwk::KTY_EC: {
            calcDigest();
            EVP_PKEY* pkey = key.getKeyPkey();
            // OpenSSL delivers r and s wrapped in DER, but a JWS carries them as two plain numbers
            // side by side, so the structure is unpacked here.
            std::vector<unsigned char> der = pkeySign(pkey, digest, false);
            const unsigned char* p = der.data();
            Ptr<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
            if (!sig) throw TlsException::withStack("d2i_ECDSA_SIG() failed");
            const BIGNUM* r = nullptr;
            const BIGNUM* s = nullptr;
            // r and s remain owned by sig: they must not be freed here or used after sig is gone.
            ECDSA_SIG_get0(sig.get(), &r, &s);
            // r and s at the curve's full width, so that any curve gives a
            // fixed-size signature.
            size_t w = curveBytes(pkey);
            std::vector<unsigned char> out(2 * w);
            // Pads on the left with zeros: an r that needs 31 bytes on a 32-byte curve gets one
            // leading zero, and s still starts at offset w. check() refuses any length other than
            // 2 * w.
            if (BN_bn2binpad(r, out.data(), int(w)) < 0 || BN_bn2binpad(s, out.data() + w, int(w)) < 0)
                throw TlsException::withStack("BN_bn2binpad() failed");
            return Base64::encode(out, true, 0);
        }
        default:
            throw std::runtime_error("Unknown/unsupported key type");
    }
}

std::string Jws::sign(Jwk& key, bool embedJwk) {
    // Must come before the encoding step: the call raises modified, so the header is encoded again
    // and the signature covers the embedded key.
    if (embedJwk) addProtectedHeader("jwk", key.getPublicKey());
    if (modified) serialize();
    signature = calcSignature(key);
    return signature;
}

bool Jws::check(Jwk& key) {
    // The key decides the method, so the header must name that method.
    alg_t expected = algForKey(key.getKeyType());
    // The alg member is fixed at construction, but addProtectedHeader() can replace the header's
    // "alg" later, so both are compared with the key's method.
    const json* named = header.is_object() && header.contains("alg") ? &header.at("alg") : nullptr;
    if (alg != expected || !named || !named->is_string() ||
        named->get_ref<const std::string&>() != _algNames.at(expected))
        return false;

    if (expected == ALG_HS256) {
        std::string mac = calcSignature(key);
        // The sizes are compared first because CRYPTO_memcmp() reads mac.size() bytes from both
        // sides. Its running time does not reveal where the texts differ.
        return mac.size() == signature.size() && CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) == 0;
    }

    std::vector<unsigned char> sig;
    Base64::decode(signature, sig, true);
    calcDigest();
    EVP_PKEY* pkey = key.getKeyPkey();
    if (expected == ALG_ES256) {
        size_t w = curveBytes(pkey);
        if (sig.size() != 2 * w) return false;
        Ptr<ECDSA_SIG, ECDSA_SIG_free> ecSig(ECDSA_SIG_new());
        BIGNUM* r = BN_bin2bn(sig.data(), int(w), nullptr);
        BIGNUM* s = BN_bin2bn(sig.data() + w, int(w), nullptr);
        // Once ECDSA_SIG_set0() succeeds, ecSig owns r and s; until then they belong to this
        // function, so the failure path frees them. BN_free() accepts null.
        if (!ecSig || !r || !s || !ECDSA_SIG_set0(ecSig.get(), r, s)) {
            BN_free(r);
            BN_free(s);
            throw TlsException::withStack("ECDSA_SIG_set0() failed");
        }
        std::vector<unsigned char> der(size_t(EVP_PKEY_get_size(pkey)));
        unsigned char* p = der.data();
        // The call with a null target only measures, so the length is checked against the buffer
        // before anything is written. The second call advances p, which is why the result is taken
        // from der.
        int len = i2d_ECDSA_SIG(ecSig.get(), nullptr);
        if (len <= 0 || size_t(len) > der.size()) throw TlsException::withStack("i2d_ECDSA_SIG() failed");
        len = i2d_ECDSA_SIG(ecSig.get(), &p);
        if (len <= 0) throw TlsException::withStack("i2d_ECDSA_SIG() failed");
        sig.assign(der.begin(), der.begin() + len);
    }

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        throw TlsException::withStack("EVP_PKEY_verify_init() failed");
    if ((expected == ALG_RS256 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
        throw TlsException::withStack("EVP_PKEY_CTX_set_signature_md() failed");
    int rc = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
    // A result of 1 means valid, 0 not valid and a negative value an error. The error queue is
    // cleared before returning, so entries from a failed verification do not turn up in a later,
    // unrelated OpenSSL error.
    if (rc < 0 && expected == ALG_ES256)
        throw TlsException::withStack("EVP_PKEY_verify() failed: " + std::to_string(rc));
    // A malformed RSA signature is simply not valid.
    ERR_clear_error();
    return rc == 1;
}

std::string Jws::serialize() {
    headerB64 = jsonB64(header);
    // A null payload becomes an empty segment; encoding it as JSON would give the text "null"
    // instead.
    payloadB64 = payload.is_null() ? std::string() : jsonB64(payload);
    calcDigest();
    modified = false;
    // The signature is appended as it stands, so the usual order is sign() first and then this
    // call, which encodes the unchanged JSON to the same text.
    return headerB64 + "." + payloadB64 + "." + signature;
}

json Jws::dump() {
    if (modified) throw std::runtime_error("Jws::dump(): data was modified");
    return json{{"payload", payloadB64}, {"protected", headerB64}, {"signature", signature}};
}
