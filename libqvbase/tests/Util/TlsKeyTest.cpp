#include "Util/TlsKey.h"

#include "Util/Log.h"
#include "Util/LogChannel.h"
#include "Util/TlsException.h"
#include "Util/TlsKeyEc.h"
#include "Util/TlsKeyRsa.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class CaptureChannel : public LogChannel {
public:
    CaptureChannel() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t level, const char*, unsigned, const std::string& msg) override {
        got.push_back({level, msg});
    }
    std::vector<std::pair<Log::level_t, std::string>> got;
};

void pushError(int reason, const char* func) {
    ERR_new();
    ERR_set_debug("file.c", 1, func);
    ERR_set_error(ERR_LIB_USER, reason, nullptr);
}

// One EC and one RSA key shared by the tests (generation is slow).
const TlsKey& ecKey() {
    static auto k = TlsKey::generate("ec-prime256v1");
    return *k;
}
const TlsKey& rsaKey() {
    static auto k = TlsKey::generate("rsa-1024");
    return *k;
}

const char kCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeTCCAR+gAwIBAgIUXI5Ib2a3Nq9ENF4t3s5gJ5V2NfUwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHdGVzdC1jYTAeFw0yNDAxMDEwMDAwMDBaFw0zNDAxMDEwMDAw\n"
    "MDBaMBIxEDAOBgNVBAMMB3Rlc3QtY2EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AAQ1j6b3e1wP8f4C3b0Y0t5M1n6c0m9y3o0x7yJ2i7d2Xg1qj7Q2p3p9m5vY3Vw6\n"
    "-----END CERTIFICATE-----\n";

}  // namespace

TEST(TlsExceptionTest, WithStackFormatsTheErrorQueue) {
    ERR_clear_error();
    EXPECT_STREQ(TlsException::withStack("x").what(), "x");

    // A known reason, then two later entries whose functions are listed newest first.
    ERR_new();
    ERR_set_debug("f.c", 1, "first");
    ERR_set_error(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, nullptr);
    pushError(7, "second");
    pushError(8, "third");
    EXPECT_EQ(std::string(TlsException::withStack("x").what()), "x: bad decrypt (third:second:first)");
    EXPECT_EQ(ERR_peek_error(), 0u);

    // No reason text and no function names.
    pushError(123, nullptr);
    unsigned long code = ERR_peek_error();
    EXPECT_EQ(std::string(TlsException::withStack("x").what()), "x: (" + std::to_string(code) + ") ()");
}

TEST(TlsKeyTest, GeneratesEveryNamedTypeAndRefusesOthers) {
    struct Case {
        const char* name;
        TlsKey::types type;
        const char* desc;
    } cases[] = {{"rsa-1024", TlsKey::TYPE_RSA, "RSA (1024)"},
                 {"ec-prime256v1", TlsKey::TYPE_EC, "EC (prime256v1)"},
                 {"ec-secp384r1", TlsKey::TYPE_EC, "EC (secp384r1)"},
                 {"ec-secp521r1", TlsKey::TYPE_EC, "EC (secp521r1)"}};
    for (const auto& c : cases) {
        auto k = TlsKey::generate(c.name);
        ASSERT_TRUE(k) << c.name;
        EXPECT_EQ(k->getType(), c.type) << c.name;
        EXPECT_EQ(k->getTypeString(), c.desc);
        EXPECT_EQ(EVP_PKEY_get_base_id(k->pkey()), c.type == TlsKey::TYPE_EC ? EVP_PKEY_EC : EVP_PKEY_RSA);
    }
    try {
        TlsKey::generate("RSA-2048");
        FAIL();
    } catch (const TlsException&) {
        FAIL() << "must not be a TlsException";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown/unsupported key algorithm: RSA-2048");
    }
}

TEST(TlsKeyTest, ExportsAndReloadsTheSameKey) {
    for (const TlsKey* k : {&ecKey(), &rsaKey()}) {
        std::string pem = k->pem();
        EXPECT_NE(pem.find("PRIVATE KEY-----"), std::string::npos);
        auto back = TlsKey::loadString(pem.data(), pem.size(), nullptr);
        EXPECT_EQ(back->getType(), k->getType());
        EXPECT_EQ(EVP_PKEY_eq(back->pkey(), k->pkey()), 1);

        EXPECT_NE(k->pemPublic().find("PUBLIC KEY-----"), std::string::npos);
        EXPECT_EQ(k->pemPublic().find("PRIVATE"), std::string::npos);
        auto spki = k->derPublicSpki();
        const unsigned char* p = spki.data();
        EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, long(spki.size()));
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_eq(pub, k->pkey()), 1);
        EVP_PKEY_free(pub);
        EXPECT_FALSE(k->derPublic().empty());
    }
    std::string bad = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    try {
        TlsKey::loadString(bad.data(), bad.size(), nullptr);
        FAIL();
    } catch (const TlsException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("key import failed", 0), 0u) << e.what();
    }
}

TEST(TlsKeyTest, DupIsIndependentAndKeepsTheKind) {
    auto orig = TlsKey::generate("ec-prime256v1");
    auto copy = TlsKey::dup(*orig);
    EXPECT_EQ(copy->getType(), TlsKey::TYPE_EC);
    EXPECT_NE(copy->pkey(), orig->pkey());
    std::string pem = orig->pem();
    orig.reset();
    EXPECT_EQ(copy->pem(), pem);
    EXPECT_EQ(TlsKey::dup(rsaKey())->getTypeString(), "RSA (1024)");
}

TEST(TlsKeyTest, ConstructorsRefuseTheOtherKind) {
    EVP_PKEY* rsa = rsaKey().pkey();
    EXPECT_THROW(
        {
            try {
                TlsKeyEc k(rsa);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "TlsKeyEc(): no EC key");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(EVP_PKEY_get_base_id(rsa), EVP_PKEY_RSA);  // untouched
    EXPECT_THROW(TlsKeyRsa k(ecKey().pkey()), std::runtime_error);
    std::string ecPem = ecKey().pem();
    EXPECT_THROW(TlsKeyRsa k(ecPem.c_str()), TlsException);
    TlsKeyEc fromPem(ecPem.c_str());
    EXPECT_EQ(EVP_PKEY_eq(fromPem.pkey(), ecKey().pkey()), 1);
    std::string rsaPem = rsaKey().pem();
    TlsKeyRsa rsaFromPem(rsaPem.c_str());
    EXPECT_EQ(rsaFromPem.size(), 1024);
    EXPECT_THROW(TlsKeyEc k(static_cast<TlsKeyEc::curveTypes>(7)), std::out_of_range);
}

TEST(TlsKeyTest, DerConstructorAdvancesPastTheKey) {
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(ecKey().pkey(), &der);
    ASSERT_GT(len, 0);
    std::vector<unsigned char> buf(der, der + len);
    OPENSSL_free(der);
    buf.insert(buf.end(), {0xde, 0xad, 0xbe, 0xef});
    const unsigned char* p = buf.data();
    TlsKeyEc k(&p, buf.size());
    EXPECT_EQ(p, buf.data() + len);
    EXPECT_EQ(EVP_PKEY_eq(k.pkey(), ecKey().pkey()), 1);

    std::vector<unsigned char> junk(10, 0x30);
    p = junk.data();
    EXPECT_THROW(TlsKeyEc bad(&p, junk.size()), TlsException);
}

TEST(TlsKeyTest, BuildsEcKeyFromRawScalar) {
    struct Case {
        const char* name;
        TlsKeyEc::curveTypes curve;
    } cases[] = {{"ec-prime256v1", TlsKeyEc::CURVE_P256},
                 {"ec-secp384r1", TlsKeyEc::CURVE_P384},
                 {"ec-secp521r1", TlsKeyEc::CURVE_P521}};
    for (const auto& c : cases) {
        auto k = TlsKey::generate(c.name);
        BIGNUM* d = nullptr;
        ASSERT_TRUE(EVP_PKEY_get_bn_param(k->pkey(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
        std::vector<unsigned char> priv(BN_num_bytes(d));
        BN_bn2bin(d, priv.data());
        BN_free(d);
        priv.insert(priv.begin(), 0);  // leading zero octets do not matter
        TlsKeyEc raw(c.curve, priv);
        EXPECT_EQ(EVP_PKEY_eq(raw.pkey(), k->pkey()), 1) << c.name;
        EXPECT_EQ(raw.getTypeString(), k->getTypeString());
    }
}

class TlsKeyFileTest : public ::testing::Test {
protected:
    qvtest::TempDir dir;
    CaptureChannel log;

    static std::string padTo(std::string s, size_t size) {
        s.append(size - s.size(), '\n');
        return s;
    }
    static std::string error(const std::string& path, const char* pass = nullptr) {
        try {
            TlsKey::loadFile(path.c_str(), pass);
        } catch (const TlsException& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(TlsKeyFileTest, EnforcesFileKindAndSizeLimit) {
    std::string pem = ecKey().pem();
    auto k = TlsKey::loadFile(dir.write("exact.pem", padTo(pem, 20480)).c_str(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(k->pkey(), ecKey().pkey()), 1);
    EXPECT_EQ(error(dir.write("big.pem", padTo(pem, 20481))), "File is too large");
    EXPECT_EQ(error(dir.path()), "File doesn't seem to be a regular file");
    EXPECT_EQ(error(dir.file("missing.pem")), "Cannot open file");
    EXPECT_THROW(TlsKey::loadFile(nullptr, nullptr), TlsException);
}

TEST_F(TlsKeyFileTest, SkipsAndLogsBlocksBeforeTheKey) {
    // EC parameters first, as "openssl ecparam -genkey" writes them.
    std::string params =
        "-----BEGIN EC PARAMETERS-----\n"
        "BggqhkjOPQMBBw==\n"
        "-----END EC PARAMETERS-----\n";
    std::string path = dir.write("k.pem", params + ecKey().pem());
    auto k = TlsKey::loadFile(path.c_str(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(k->pkey(), ecKey().pkey()), 1);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0].first, Log::ERR);
    EXPECT_EQ(
        log.got[0].second,
        path +
            ": wrong order: key must be first object in file, found '-----BEGIN EC PARAMETERS-----' first");

    // A file with no key at all: decoding starts over at the top and fails.
    log.got.clear();
    std::string certOnly = dir.write("c.pem", kCertPem);
    std::string err = error(certOnly);
    EXPECT_EQ(err.rfind(certOnly + ": key import failed", 0), 0u) << err;
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_NE(log.got[0].second.find("'-----BEGIN CERTIFICATE-----'"), std::string::npos);
}
