/*
 * Computes a message digest over data fed in pieces, using an OpenSSL context owned by the object.
 * The context pointer also serves as the state: it is set from construction until final(), and
 * null afterwards. hash() runs the whole sequence for a single string.
 */
#include "Util/Hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace {

const EVP_MD* digestFor(Hash::Algorithm a) {
    switch (a) {
        case Hash::MD5:
            return EVP_md5();
        case Hash::SHA1:
            return EVP_sha1();
        case Hash::SHA256:
            return EVP_sha256();
        case Hash::SHA384:
            return EVP_sha384();
        case Hash::SHA512:
            return EVP_sha512();
    }
    // Reached for a value cast from outside the enumeration; the constructor turns the null into
    // an exception.
    return nullptr;
}

[[noreturn]] void fail(const char* what) {
    // The texts are ours; leave no stale entries for the next OpenSSL caller.
    ERR_clear_error();
    throw std::runtime_error(what);
}

}  // namespace

Hash::Hash(Algorithm algorithm) : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx) fail("EVP_MD_CTX_new() failed");
    const EVP_MD* md = digestFor(algorithm);
    if (!md || EVP_DigestInit_ex(_ctx, md, nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MD_CTX_free(_ctx);
        _ctx = nullptr;
        fail("EVP_DigestInit_ex() failed");
    }
}

Hash::~Hash() {
    EVP_MD_CTX_free(_ctx);
}

void Hash::update(const char* data, unsigned long length) {
    if (!_ctx) throw std::runtime_error("Hash::update() called on finalized context");
    if (EVP_DigestUpdate(_ctx, data, length) != 1) fail("EVP_DigestUpdate() failed");
}

std::vector<unsigned char> Hash::final() {
    if (!_ctx) throw std::runtime_error("Hash::final() called on finalized context");
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    int ok = EVP_DigestFinal_ex(_ctx, out.data(), &len);
    // Released before the result is checked, so the object is finished even when finalizing fails.
    EVP_MD_CTX_free(_ctx);
    _ctx = nullptr;
    if (ok != 1) fail("EVP_DigestFinal_ex() failed");
    // The buffer has room for the largest digest; SHA256, for example, shrinks it to 32 bytes.
    out.resize(len);
    return out;
}

std::vector<unsigned char> Hash::hash(const std::string& data, Algorithm algorithm) {
    Hash h(algorithm);
    h.update(data.data(), data.size());
    return h.final();
}
