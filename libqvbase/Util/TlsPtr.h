/*
 * Ties OpenSSL types to their free functions through std::unique_ptr, so that a throw between
 * OpenSSL calls releases what was made so far. Ptr takes the type and the function as template
 * arguments; the small wrappers adapt free calls whose form does not fit Deleter. A null pointer
 * is held without a free call.
 */
#pragma once

// Owning pointers for OpenSSL objects. Internal: include only from .cpp files.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tlsptr {

// The function is part of the type, so the pointer stores no function address and cannot be given
// a wrong one at run time.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
template <typename T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, F>>;

// OPENSSL_free is a macro and cannot be a template argument.
inline void freeOpenssl(unsigned char* p) {
    OPENSSL_free(p);
}
// BIO_free returns int, while Deleter takes a void function.
inline void freeBio(BIO* b) {
    BIO_free(b);
}
inline void freeExtStack(STACK_OF(X509_EXTENSION) * s) {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
// Drops one reference to each certificate, then frees the stack.
inline void freeX509Stack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}

using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BnPtr = Ptr<BIGNUM, BN_free>;
using BnCtxPtr = Ptr<BN_CTX, BN_CTX_free>;
using GroupPtr = Ptr<EC_GROUP, EC_GROUP_free>;
using PointPtr = Ptr<EC_POINT, EC_POINT_free>;
using ParamBldPtr = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using DecoderPtr = Ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderPtr = Ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using BufPtr = Ptr<unsigned char, freeOpenssl>;
using BioPtr = Ptr<BIO, freeBio>;
using X509Ptr = Ptr<X509, X509_free>;
using X509ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using X509NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using ExtPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using ExtStackPtr = Ptr<STACK_OF(X509_EXTENSION), freeExtStack>;
using X509StackPtr = Ptr<STACK_OF(X509), freeX509Stack>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using MacCtxPtr = Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using StoreCtxPtr = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using GeneralNamesPtr = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;

}  // namespace tlsptr
