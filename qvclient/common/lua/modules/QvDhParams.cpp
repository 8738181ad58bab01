#include "common/lua/modules/QvDhParams.h"

#include "common/lua/QvLuaLog.h"

#include <openssl/bio.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {

// A 2048-bit safe prime with generator 5, generated once with OpenSSL and
// kept here: generating one takes minutes and 2048 bits is the size asked
// for nearly always.
const char kBuiltIn2048[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEAqsWZU22YBtOiKzx25hZZUWlQ8i7v6kfXVR2smke6Avc0g4hAMOVN\n"
    "WMn+nWxI/+dqR77BUqpRJwfita0mvqnb7bWj+AgS3PuCJQApTLCP1cOM+A/SDItG\n"
    "pdDqZLAaKyMBYtCk9H07F9UYrnbch6607ySl19U5oiquSALviEVtrJt9iN5F99kA\n"
    "YXsOTArkhEn15HVcL2rkTPMaxAXz6TUVzltN1oUg8EjdoU5NRRyDbneScjSAcX05\n"
    "gNn3Y8FX0jFt1xhAcKxwy+GzTD7od5cqV9NMt97EUUuEfDaEAYG9Q4pprU+m5etu\n"
    "RY9xLyVh/yophHuH82xDOOnHfNOmLrq44wIBBQ==\n"
    "-----END DH PARAMETERS-----\n";

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey generate(int bits) {
    Pkey none(nullptr, EVP_PKEY_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
    // "DH" generates a safe prime with the given generator by default.
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dh_paramgen_prime_len(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set_dh_paramgen_generator(ctx.get(), 5) != 1)
        return none;
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_paramgen(ctx.get(), &made) != 1) return none;
    return Pkey(made, EVP_PKEY_free);
}

// True when p is a safe prime (and the rest of the checks pass).
bool safe(EVP_PKEY* params) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_param_check(ctx.get()) == 1;
}

std::string toPem(EVP_PKEY* params) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_Parameters(bio.get(), params) != 1) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, size_t(len)) : std::string();
}

}  // namespace

std::string QvDhParams::pem(int bits) {
    if (bits == 2048) {
        qv_log_message(6, "Using precomputed 2048 bit DH parameters");
        return kBuiltIn2048;
    }
    for (;;) {
        qv_log_message(6, "Generating DH parameters (%i bits) - please wait a moment...", bits);
        Pkey params = generate(bits);
        if (!params) {
            qv_log_message(6, "Error while generating DH parameters");
            return {};
        }
        if (!safe(params.get())) {
            qv_log_message(6, "DH generation failed (prime not safe) - trying again...");
            continue;
        }
        qv_log_message(6, "... done (DH parameters, %i bits)", bits);
        return toPem(params.get());
    }
}
