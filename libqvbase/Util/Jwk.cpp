/*
 * Converts keys between JWK JSON and OpenSSL's EVP_PKEY form. Construction either duplicates the
 * key of a TlsKey or reads a JSON object, whose kty selects raw octets or one of the two parse
 * methods; those gather big numbers, pack them into an OSSL_PARAM array and let OpenSSL build the
 * key. The way back reads the public numbers out of pkey and encodes them again, and the
 * fingerprint hashes that JSON. keyType tells which of octets and pkey is filled, so the key
 * getters and the export test it first.
 */
#include "Util/Jwk.h"

#include "Util/Base64.h"
#include "Util/Hash.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"
#include "Util/TlsPtr.h"

#include <stdexcept>

using namespace tlsptr;

// Searched by value when a JWK is read, to get from the crv name back to the NID.
const std::map<int, std::string> Jwk::_curveNamesNid = {
    {NID_X9_62_prime256v1, "P-256"}, {NID_secp384r1, "P-384"}, {NID_secp521r1, "P-521"}};
// Used on export, from the group name OpenSSL reports to the crv name. A curve added here also
// needs its size in coordinateLength(), which answers 66 for names it does not list.
const std::map<std::string, std::string> Jwk::_curveNamesString = {
    {"prime256v1", "P-256"}, {"secp384r1", "P-384"}, {"secp521r1", "P-521"}};

namespace {

const char kWrongFormat[] = "JWK key error (wrong key format requested)";

// width is a minimum: shorter numbers get leading zero bytes, longer ones keep their full length.
// With width 0 the exponent 65537 becomes the bytes 01 00 01, encoded "AQAB".
std::string bignumToBase64Url(const BIGNUM* bn, size_t width = 0) {
    size_t n = size_t(BN_num_bytes(bn));
    std::vector<unsigned char> buf(n > width ? n : width);
    BN_bn2binpad(bn, buf.data(), int(buf.size()));
    return Base64::encode(buf, true, 0);
}

BnPtr base64UrlToBignum(const json& member) {
    const std::string text = member.get<std::string>();  // type_error 302 for other types
    std::vector<unsigned char> bytes;
    if (!Base64::decode(text, bytes, true))
        throw std::runtime_error("JWK parse error (base64 decode failed)");
    // The bytes are read as an unsigned big-endian number, so leading zero bytes do not change the
    // value and the result is never negative.
    BnPtr bn(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
    if (!bn) throw std::runtime_error("JWK parse error (BN_bin2bn failed)");
    return bn;
}

// Bytes of one field element, rounded up: P-521 needs (521 + 7) / 8 = 66.
size_t coordinateLength(const std::string& crv) {
    if (crv == "P-256") return 32;
    if (crv == "P-384") return 48;
    return 66;
}

}  // namespace

Jwk::Jwk(const TlsKey& key) {
    switch (key.getType()) {
        case TlsKey::TYPE_EC:
            keyType = KTY_EC;
            break;
        case TlsKey::TYPE_RSA:
            keyType = KTY_RSA;
            break;
        default:
            throw std::runtime_error("unknown key type");
    }
    pkey = EVP_PKEY_dup(key.pkey());
    if (!pkey) throw std::runtime_error("JWK: EVP_PKEY_dup() failed");
}

Jwk::Jwk(const json& jwk) {
    if (!jwk.is_object() || !jwk.contains("kty")) throw std::runtime_error("JWK parse error (no kty)");
    const json& kty = jwk.at("kty");
    if (!kty.is_string()) throw std::runtime_error("JWK parse error: kty is not a string");
    const std::string& type = kty.get_ref<const std::string&>();
    if (type == "oct") {
        keyType = KTY_OCT;
        if (!jwk.contains("k")) throw std::runtime_error("JWK parse error (no k)");
        const json& k = jwk.at("k");
        if (!k.is_string()) throw std::runtime_error("JWK parse error: k is not a string");
        auto bytes = std::make_unique<std::vector<unsigned char>>();
        if (!Base64::decode(k.get_ref<const std::string&>(), *bytes, true))
            throw std::runtime_error("JWK parse error: error while decoding k");
        octets = std::move(bytes);
    } else if (type == "RSA") {
        keyType = KTY_RSA;
        parseJsonRsa(jwk);
    } else if (type == "EC") {
        keyType = KTY_EC;
        parseJsonEc(jwk);
    } else {
        throw std::runtime_error("JWK parse error: unknown key type: " + type);
    }
    // A kid or use that is not a string is ignored rather than rejected, and the export then
    // leaves it out.
    if (jwk.contains("kid") && jwk.at("kid").is_string()) kid = jwk.at("kid").get<std::string>();
    if (jwk.contains("use") && jwk.at("use").is_string()) use = jwk.at("use").get<std::string>();
}

Jwk::~Jwk() {
    // pkey is null for an "oct" key, which EVP_PKEY_free() accepts.
    EVP_PKEY_free(pkey);
}

const std::vector<unsigned char>& Jwk::getKeyOctet() const {
    if (keyType != KTY_OCT) throw std::runtime_error(kWrongFormat);
    return *octets;
}

EVP_PKEY* Jwk::getKeyPkey() {
    if (keyType != KTY_RSA && keyType != KTY_EC) throw std::runtime_error(kWrongFormat);
    return pkey;
}

// The presence of d decides between a key pair and a public key; x and y are required in both
// cases.
void Jwk::parseJsonEc(const json& jwk) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) throw TlsException::withStack("EVP_PKEY_CTX_new_from_name(EC) failed");
    if (!jwk.is_object() || !jwk.contains("crv") || !jwk.at("crv").is_string())
        throw std::runtime_error("JWK parse error (crv missing or not a string)");
    if (!jwk.contains("x") || !jwk.contains("y")) throw std::runtime_error("JWK parse error (x/y missing)");
    const std::string& crv = jwk.at("crv").get_ref<const std::string&>();
    BnPtr x = base64UrlToBignum(jwk.at("x"));
    BnPtr y = base64UrlToBignum(jwk.at("y"));
    BnPtr d;
    if (jwk.contains("d")) d = base64UrlToBignum(jwk.at("d"));

    // 0 is no curve's NID, so it marks a name that the table does not hold.
    int nid = 0;
    for (const auto& [n, name] : _curveNamesNid)
        if (name == crv) {
            nid = n;
            break;
        }
    if (!nid) throw std::runtime_error("JWK parse error (unsupported curve)");

    GroupPtr group(EC_GROUP_new_by_curve_name(nid));
    if (!group) throw TlsException::withStack("EC_GROUP_new_by_curve_name() failed");
    PointPtr point(EC_POINT_new(group.get()));
    if (!point) throw TlsException::withStack("EC_POINT_new() failed");
    // This also rejects x and y that do not form a point on the curve.
    if (!EC_POINT_set_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr))
        throw TlsException::withStack("JWK parse error (can't set curve parameters X/Y)");
    unsigned char* raw = nullptr;
    size_t rawLen = EC_POINT_point2buf(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, &raw, nullptr);
    // Takes ownership before the length is checked, so the buffer is freed on every path. The
    // compressed form is one prefix byte plus x, 33 bytes for P-256.
    BufPtr pub(raw);
    if (rawLen == 0) throw TlsException::withStack("EC_POINT_point2buf() failed");

    // The builder keeps pointers to the pushed data until OSSL_PARAM_BLD_to_param() copies it, so
    // crv, pub and d must outlive that call.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), crv.size()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get(), rawLen) ||
        (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())))
        throw TlsException::withStack("Error while building EC parameters");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) throw TlsException::withStack("Error while building EC parameters");
    EVP_PKEY* result = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &result, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        throw TlsException::withStack("EVP_PKEY_fromdata(EC) failed");
    pkey = result;
}

void Jwk::parseJsonRsa(const json& jwk) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) throw TlsException::withStack("EVP_PKEY_CTX_new_from_name(RSA) failed");
    if (!jwk.is_object() || !jwk.contains("n") || !jwk.contains("e"))
        throw std::runtime_error("JWK parse error (n/e missing)");
    // The order matters: the loop below and priv address these entries by index, with n and e at 0
    // and 1, d at 2, the primes at 3 and 4 and the CRT values from 5 on.
    struct Member {
        const char* jwkName;
        const char* param;
        BnPtr value;
    } members[] = {
        {"n", OSSL_PKEY_PARAM_RSA_N, nullptr},          {"e", OSSL_PKEY_PARAM_RSA_E, nullptr},
        {"d", OSSL_PKEY_PARAM_RSA_D, nullptr},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1, nullptr},
        {"q", OSSL_PKEY_PARAM_RSA_FACTOR2, nullptr},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1, nullptr},
        {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2, nullptr}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nullptr}};
    // The primes count only as a pair and the CRT values only as a set of three; an incomplete
    // group is skipped without an error. A JWK with n, e, d and p but no q is built from n, e and
    // d alone.
    bool hasPrimes = jwk.contains("p") && jwk.contains("q");
    bool hasCrt = jwk.contains("dp") && jwk.contains("dq") && jwk.contains("qi");
    for (size_t i = 0; i < std::size(members); ++i) {
        bool wanted =
            i < 2 || (i == 2 && jwk.contains("d")) || ((i == 3 || i == 4) && hasPrimes) || (i >= 5 && hasCrt);
        if (wanted) members[i].value = base64UrlToBignum(jwk.at(members[i].jwkName));
    }
    // d alone makes the key private; primes without d still give a public key.
    bool priv = bool(members[2].value);

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) throw TlsException::withStack("Error while building RSA parameters");
    for (const auto& m : members)
        if (m.value && !OSSL_PARAM_BLD_push_BN(bld.get(), m.param, m.value.get()))
            throw TlsException::withStack("Error while building RSA parameters");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) throw TlsException::withStack("Error while building RSA parameters");
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0)
        throw TlsException::withStack("EVP_PKEY_fromdata_init() failed");
    EVP_PKEY* result = nullptr;
    int rc =
        EVP_PKEY_fromdata(ctx.get(), &result, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
    if (rc <= 0) throw TlsException::withStack("EVP_PKEY_fromdata(RSA) failed (" + std::to_string(rc) + ")");
    pkey = result;
}

json Jwk::getPublicKey() const {
    json out;
    if (keyType == KTY_RSA) {
        out["kty"] = "RSA";
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) &&
                  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
        // Owned before ok is tested: when only the second read fails, the first number is already
        // allocated and must be freed.
        BnPtr nOwned(n), eOwned(e);
        if (!ok) throw std::runtime_error("JWK: failed to get RSA key parameters");
        out["n"] = bignumToBase64Url(n);
        out["e"] = bignumToBase64Url(e);
    } else if (keyType == KTY_EC) {
        out["kty"] = "EC";
        // The first call only asks for the length, which excludes the terminator. "prime256v1"
        // gives 10, so the buffer has 11 bytes and is cut back to 10 afterwards.
        size_t len = 0;
        if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0, &len))
            throw std::runtime_error("JWK: invalid/unknown curve");
        std::string group(len + 1, '\0');
        if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                            &len))
            throw std::runtime_error("JWK: invalid/unknown curve");
        group.resize(len);
        auto it = _curveNamesString.find(group);
        if (it == _curveNamesString.end())
            throw std::runtime_error("JWK: invalid/unknown curve name (" + group + ")");
        out["crv"] = it->second;
        BIGNUM* x = nullptr;
        BIGNUM* y = nullptr;
        bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) &&
                  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
        BnPtr xOwned(x), yOwned(y);
        if (!ok) throw std::runtime_error("JWK: failed to get EC key parameters");
        // Coordinates are written at full field size. Without the padding, a P-256 x that starts
        // with a zero byte would come out as 31 bytes instead of 32, and the fingerprint would
        // change with it.
        size_t width = coordinateLength(it->second);
        out["x"] = bignumToBase64Url(x, width);
        out["y"] = bignumToBase64Url(y, width);
    }
    if (!kid.empty()) out["kid"] = kid;
    if (!use.empty()) out["use"] = use;
    return out;
}

// Relies on nlohmann::json keeping object keys sorted and on dump() without arguments adding no
// whitespace, so equal members give equal bytes. A key pair and its public half share a
// fingerprint, while a different kid or use changes it.
std::vector<unsigned char> Jwk::getFingerprint() const {
    return Hash::hash(getPublicKey().dump(), Hash::SHA256);
}
