/*
 * Loads private keys from PEM, creates new ones by name, and exports them as PEM or DER. File and
 * string input share one decoder step, and the decoded key's type then selects the RSA or EC
 * class. File input is first checked for kind and size and positioned at the private-key block.
 * OpenSSL failures surface as TlsException, while an unknown algorithm name or key type in
 * generate and dup gives a plain runtime_error.
 */
#include "Util/TlsKey.h"

#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/TlsException.h"
#include "Util/TlsKeyEc.h"
#include "Util/TlsKeyRsa.h"
#include "Util/TlsPtr.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

using namespace tlsptr;

namespace {

// In bytes; a file of exactly this size is still accepted.
constexpr long kMaxKeyFileSize = 20480;

// Reads from fp when it is set and ignores data and length then. Returns null on failure and
// leaves the OpenSSL error queue alone, so that the caller can put it into its own message.
PkeyPtr decodeKey(FILE* fp, const char* data, unsigned long length, const char* passphrase) {
    EVP_PKEY* pkey = nullptr;
    DecoderPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                  nullptr, nullptr));
    if (!dctx) throw TlsException::withStack("OSSL_DECODER_CTX_new_for_pkey() failed");
    if (passphrase)
        OSSL_DECODER_CTX_set_passphrase(dctx.get(), reinterpret_cast<const unsigned char*>(passphrase),
                                        strlen(passphrase));
    int rc;
    if (fp) {
        rc = OSSL_DECODER_from_fp(dctx.get(), fp);
    } else {
        auto p = reinterpret_cast<const unsigned char*>(data);
        size_t len = length;
        rc = OSSL_DECODER_from_data(dctx.get(), &p, &len);
    }
    // Ownership is taken before rc is checked, so a key left behind by a failed decode is freed as
    // well.
    PkeyPtr result(pkey);
    if (rc <= 0) result.reset();
    return result;
}

// pkey drops its reference on return, so the key classes must hold a reference or copy of their
// own.
std::unique_ptr<TlsKey> wrapDecoded(PkeyPtr pkey) {
    switch (EVP_PKEY_get_base_id(pkey.get())) {
        case EVP_PKEY_RSA:
            return std::make_unique<TlsKeyRsa>(pkey.get());
        case EVP_PKEY_EC:
            return std::make_unique<TlsKeyEc>(pkey.get());
        default:
            throw TlsException("Invalid Key type detected");
    }
}

// Leaves fp at the start of the first private-key line, or at the start of
// the file when there is none; other blocks in front are logged.
void seekToPrivateKey(FILE* fp, const char* path) {
    char buf[256];
    for (;;) {
        // Remembered before the read so that the decoder can later start at the BEGIN line itself.
        long pos = ftell(fp);
        if (!fgets(buf, sizeof buf, fp)) {
            // The decoder then sees the whole file and reports the failure itself.
            fseek(fp, 0, SEEK_SET);
            return;
        }
        char* p = buf;
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p != '-' || !strstr(buf, "-----BEGIN ")) continue;
        // The leading space and missing prefix let this match plain, "RSA" and "ENCRYPTED"
        // private-key headers alike. A certificate header doesn't match; it is logged and the
        // search goes on.
        if (strstr(buf, " PRIVATE KEY-----")) {
            fseek(fp, pos, SEEK_SET);
            return;
        }
        size_t n = strlen(p);
        while (n > 0 && isspace(static_cast<unsigned char>(p[n - 1]))) p[--n] = '\0';
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "%s: wrong order: key must be first object in file, found '%s' first", path, p);
    }
}

std::string encodeToString(EVP_PKEY* pkey, int selection, const char* type) {
    EncoderPtr ectx(OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, type, nullptr, nullptr));
    if (!ectx) throw TlsException::withStack("OSSL_ENCODER_CTX_new_for_pkey() failed");
    unsigned char* data = nullptr;
    size_t len = 0;
    // With data null the encoder allocates the buffer, which owned then frees. The copy uses len
    // because DER may contain zero bytes.
    if (OSSL_ENCODER_to_data(ectx.get(), &data, &len) == 0)
        throw TlsException::withStack("OSSL_ENCODER_to_data() failed");
    BufPtr owned(data);
    return std::string(reinterpret_cast<char*>(data), len);
}

}  // namespace

TlsKey::~TlsKey() {
    EVP_PKEY_free(_pkey);
}

std::unique_ptr<TlsKey> TlsKey::loadFile(const char* path, const char* passphrase) {
    if (!path) throw TlsException::withStack("TlsKey::loadFile called without filename");
    FileUtil::FilePtr fp(fopen(path, "re"));
    if (!fp) throw TlsException::withStack("Cannot open file");
    struct stat st;
    // Checks the opened file, not the path, so the result holds for what is read even if the path
    // is replaced meanwhile.
    if (fstat(fileno(fp.get()), &st) != 0)
        throw TlsException::withStack("Cannot get statistics for recently opened key file");
    if (!S_ISREG(st.st_mode)) throw TlsException::withStack("File doesn't seem to be a regular file");
    if (st.st_size > kMaxKeyFileSize) throw TlsException::withStack("File is too large");

    seekToPrivateKey(fp.get(), path);
    PkeyPtr pkey = decodeKey(fp.get(), nullptr, 0, passphrase);
    fp.reset();
    if (!pkey) throw TlsException::withStack(std::string(path) + ": key import failed");
    return wrapDecoded(std::move(pkey));
}

std::unique_ptr<TlsKey> TlsKey::loadString(const char* data, unsigned long length, const char* passphrase) {
    PkeyPtr pkey = decodeKey(nullptr, data, length, passphrase);
    if (!pkey) throw TlsException::withStack("key import failed");
    return wrapDecoded(std::move(pkey));
}

// Names must match exactly, including case; the RSA numbers are key sizes in bits.
std::unique_ptr<TlsKey> TlsKey::generate(const std::string& name) {
    if (name == "rsa-1024") return std::make_unique<TlsKeyRsa>(static_cast<unsigned short>(1024));
    if (name == "rsa-2048") return std::make_unique<TlsKeyRsa>(static_cast<unsigned short>(2048));
    if (name == "rsa-4096") return std::make_unique<TlsKeyRsa>(static_cast<unsigned short>(4096));
    if (name == "ec-prime256v1") return std::make_unique<TlsKeyEc>(TlsKeyEc::CURVE_P256);
    if (name == "ec-secp384r1") return std::make_unique<TlsKeyEc>(TlsKeyEc::CURVE_P384);
    if (name == "ec-secp521r1") return std::make_unique<TlsKeyEc>(TlsKeyEc::CURVE_P521);
    throw std::runtime_error("Unknown/unsupported key algorithm: " + name);
}

// Passes a borrowed pointer, as wrapDecoded does, so the copy must not depend on key staying
// alive.
std::unique_ptr<TlsKey> TlsKey::dup(const TlsKey& key) {
    switch (key.getType()) {
        case TYPE_EC:
            return std::make_unique<TlsKeyEc>(key.pkey());
        case TYPE_RSA:
            return std::make_unique<TlsKeyRsa>(key.pkey());
    }
    throw std::runtime_error("Unknown key type");
}

// The text contains the private key unencrypted, because encodeToString sets no cipher.
std::string TlsKey::pem() const {
    return encodeToString(_pkey, EVP_PKEY_KEYPAIR, "PEM");
}

std::string TlsKey::pemPublic() const {
    return encodeToString(_pkey, EVP_PKEY_PUBLIC_KEY, "PEM");
}

std::vector<unsigned char> TlsKey::derPublic() const {
    std::string der = encodeToString(_pkey, EVP_PKEY_PUBLIC_KEY, "DER");
    return std::vector<unsigned char>(der.begin(), der.end());
}

std::vector<unsigned char> TlsKey::derPublicSpki() const {
    unsigned char* buf = nullptr;
    // Always yields the SubjectPublicKeyInfo structure, whereas derPublic leaves the choice of
    // structure to the encoder. A null buf makes OpenSSL allocate the output.
    int len = i2d_PUBKEY(_pkey, &buf);
    if (len < 0) throw TlsException::withStack("i2d_PUBKEY() failed");
    BufPtr owned(buf);
    return std::vector<unsigned char>(buf, buf + len);
}
