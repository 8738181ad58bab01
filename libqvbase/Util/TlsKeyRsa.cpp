/*
 * Builds an RSA private key by copying, generating or decoding PEM, and holds it as one EVP_PKEY.
 * Existing and decoded keys go through dupRsa(), which checks the kind and copies. Size and type
 * text are read from the finished key.
 */
#include "Util/TlsKeyRsa.h"

#include "Util/TlsException.h"
#include "Util/TlsPtr.h"

#include <cstring>
#include <stdexcept>

using namespace tlsptr;

namespace {

// RSA-PSS keys have another base id and are refused as well.
EVP_PKEY* dupRsa(EVP_PKEY* pkey) {
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) throw std::runtime_error("TlsKeyRsa(): no RSA key");
    EVP_PKEY* copy = EVP_PKEY_dup(pkey);
    if (!copy) throw TlsException::withStack("EVP_PKEY_dup() failed");
    return copy;
}

}  // namespace

TlsKeyRsa::TlsKeyRsa(EVP_PKEY* pkey) : TlsKey(TYPE_RSA) {
    _pkey = dupRsa(pkey);
}

TlsKeyRsa::TlsKeyRsa(unsigned short bits) : TlsKey(TYPE_RSA) {
    // The call is variadic and reads a size_t for RSA; without the cast an int would be passed.
    _pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!_pkey) throw TlsException::withStack("EVP_RSA_gen() failed");
}

TlsKeyRsa::TlsKeyRsa(const char* pem) : TlsKey(TYPE_RSA) {
    EVP_PKEY* pkey = nullptr;
    DecoderPtr dctx(
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!dctx) throw TlsException::withStack("OSSL_DECODER_CTX_new_for_pkey() failed");
    auto p = reinterpret_cast<const unsigned char*>(pem);
    size_t len = strlen(pem);
    int rc = OSSL_DECODER_from_data(dctx.get(), &p, &len);
    // Takes the decoded key before the check, so it is freed on each path out.
    PkeyPtr decoded(pkey);
    if (rc <= 0 || !decoded) throw TlsException::withStack("RSA key import failed");
    _pkey = dupRsa(decoded.get());
}

unsigned short TlsKeyRsa::size() const {
    int bits = EVP_PKEY_get_bits(_pkey);
    if (bits <= 0) throw TlsException::withStack("EVP_PKEY_get_bits() failed");
    return static_cast<unsigned short>(bits);
}

std::string TlsKeyRsa::getTypeString() const {
    return "RSA (" + std::to_string(size()) + ")";
}
