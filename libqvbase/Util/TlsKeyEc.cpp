/*
 * Builds an EC private key from an existing key, a curve, PEM text, DER bytes or a raw scalar, and
 * holds it as one EVP_PKEY. Imported keys pass through dupEc(), which refuses other kinds and
 * makes the copy the object keeps. Each constructor sets _pkey as its last step, so a throw leaves
 * it null. The type text is read back from the key, not from the curve tables.
 */
#include "Util/TlsKeyEc.h"

#include "Util/TlsException.h"
#include "Util/TlsPtr.h"

#include <cstring>
#include <stdexcept>

using namespace tlsptr;

// Must list the same curves as _curveNameMap: the raw-scalar constructor looks a curve up in both,
// the number for the point arithmetic and the name for the key parameters.
const std::map<TlsKeyEc::curveTypes, int> TlsKeyEc::_curveNidMap = {
    {CURVE_P256, NID_X9_62_prime256v1}, {CURVE_P384, NID_secp384r1}, {CURVE_P521, NID_secp521r1}};
const std::map<TlsKeyEc::curveTypes, std::string> TlsKeyEc::_curveNameMap = {
    {CURVE_P256, "P-256"}, {CURVE_P384, "P-384"}, {CURVE_P521, "P-521"}};

namespace {

EVP_PKEY* dupEc(EVP_PKEY* pkey) {
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) throw std::runtime_error("TlsKeyEc(): no EC key");
    EVP_PKEY* copy = EVP_PKEY_dup(pkey);
    if (!copy) throw TlsException::withStack("EVP_PKEY_dup() failed");
    return copy;
}

}  // namespace

TlsKeyEc::TlsKeyEc(EVP_PKEY* pkey) : TlsKey(TYPE_EC) {
    _pkey = dupEc(pkey);
}

TlsKeyEc::TlsKeyEc(curveTypes curve) : TlsKey(TYPE_EC) {
    const std::string& group = _curveNameMap.at(curve);
    _pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group.c_str());
    if (!_pkey) throw TlsException::withStack("EVP_PKEY_Q_keygen(EC) failed");
}

TlsKeyEc::TlsKeyEc(const char* pem) : TlsKey(TYPE_EC) {
    EVP_PKEY* pkey = nullptr;
    DecoderPtr dctx(OSSL_DECODER_CTX_new_for_pkey(
        &pkey, "PEM", nullptr, "EC", OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
        nullptr, nullptr));
    if (!dctx) throw TlsException::withStack("OSSL_DECODER_CTX_new_for_pkey() failed");
    auto p = reinterpret_cast<const unsigned char*>(pem);
    size_t len = strlen(pem);
    int rc = OSSL_DECODER_from_data(dctx.get(), &p, &len);
    // Owned before rc is tested, so a key decoded ahead of a failure is freed too; dupEc() copies
    // it and this one goes at the end of the scope.
    PkeyPtr decoded(pkey);
    if (rc <= 0 || !decoded) throw TlsException::withStack("EC key import failed");
    _pkey = dupEc(decoded.get());
}

TlsKeyEc::TlsKeyEc(const unsigned char** der, unsigned long length) : TlsKey(TYPE_EC) {
    EVP_PKEY* pkey = nullptr;
    DecoderPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", nullptr, "EC", 0, nullptr, nullptr));
    if (!dctx) throw TlsException::withStack("OSSL_DECODER_CTX_new_for_pkey() failed");
    size_t len = length;
    // OpenSSL moves *der itself; len is local, so the caller learns the consumed length from the
    // pointer's advance.
    int rc = OSSL_DECODER_from_data(dctx.get(), der, &len);
    PkeyPtr decoded(pkey);
    if (rc <= 0 || !decoded) throw TlsException::withStack("OSSL_DECODER_from_data() failed");
    _pkey = dupEc(decoded.get());
}

TlsKeyEc::TlsKeyEc(curveTypes curve, const std::vector<unsigned char>& priv) : TlsKey(TYPE_EC) {
    const std::string& groupName = _curveNameMap.at(curve);
    BnCtxPtr bnCtx(BN_CTX_new());
    GroupPtr group(EC_GROUP_new_by_curve_name(_curveNidMap.at(curve)));
    if (!bnCtx || !group) throw TlsException::withStack("EC_GROUP_new_by_curve_name() failed");
    PointPtr point(EC_POINT_new(group.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    BnPtr d(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
    if (!point || !ctx || !d) throw TlsException::withStack("EC_POINT_mul() failed");

    // The public point is d times the group's generator; the two null arguments leave out a second
    // term. With priv {0x01} on P-256 the point is the generator itself, and its compressed form
    // takes 33 bytes: one for the sign of y and 32 for x.
    if (!EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bnCtx.get()))
        throw TlsException::withStack("EC_POINT_mul() failed");
    unsigned char* raw = nullptr;
    size_t rawLen =
        EC_POINT_point2buf(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, &raw, bnCtx.get());
    BufPtr pub(raw);
    if (rawLen == 0) throw TlsException::withStack("EC_POINT_point2buf() failed");

    // The builder keeps pointers to the string and the octets, so groupName and pub must live
    // until OSSL_PARAM_BLD_to_param() has copied them.
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName.c_str(),
                                         groupName.size()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get(), rawLen) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        throw TlsException::withStack("Error while building EC parameters");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) throw TlsException::withStack("Error while building EC parameters");

    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        throw TlsException::withStack("EVP_PKEY_fromdata(EC) failed");
    _pkey = pkey;
}

std::string TlsKeyEc::getCurveName() const {
    // A name that does not fit here with its NUL, or a key without one, gives "unknown"; len
    // excludes the NUL.
    char buf[64];
    size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(_pkey, OSSL_PKEY_PARAM_GROUP_NAME, buf, sizeof buf, &len))
        return "unknown";
    return std::string(buf, len);
}

std::string TlsKeyEc::getTypeString() const {
    return "EC (" + getCurveName() + ")";
}
