#include "Util/TlsCert.h"

#include "Util/TlsCertReq.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

const TlsKey& key(int i) {
    static std::unique_ptr<TlsKey> keys[] = {TlsKey::generate("ec-prime256v1"),
                                             TlsKey::generate("ec-prime256v1"),
                                             TlsKey::generate("ec-prime256v1"), TlsKey::generate("rsa-1024")};
    return *keys[i];
}

void addExt(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_TRUE(ext) << value;
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for subject key k signed by issuer (null: self-signed), valid
// from `from` to `to` seconds relative to now.
X509* makeCert(const char* cn, const TlsKey& k, X509* issuer, const TlsKey& issuerKey, bool ca,
               long serial = 1, long from = -3600, long to = 86400) {
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    X509_set_pubkey(x, k.pkey());
    if (ca) {
        addExt(x, issuer ? issuer : x, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x, issuer ? issuer : x, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    X509_sign(x, issuerKey.pkey(), EVP_sha256());
    return x;
}

std::string toPem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* d;
    long n = BIO_get_mem_data(b, &d);
    std::string s(d, n);
    BIO_free(b);
    return s;
}

std::vector<unsigned char> toDer(X509* x) {
    unsigned char* d = nullptr;
    int n = i2d_X509(x, &d);
    std::vector<unsigned char> v(d, d + n);
    OPENSSL_free(d);
    return v;
}

// root -> intermediate -> leaf, plus an unrelated root.
struct Pki {
    X509* root = makeCert("root", key(0), nullptr, key(0), true);
    X509* inter = makeCert("inter", key(1), root, key(0), true, 2);
    X509* leaf = makeCert("leaf", key(2), inter, key(1), false, 3);
    X509* other = makeCert("other", key(3), nullptr, key(3), true);
    ~Pki() {
        for (X509* x : {root, inter, leaf, other}) X509_free(x);
    }
};

}  // namespace

TEST(TlsCertTest, LoadsCertificateWithChainAndSkipsOtherItems) {
    Pki pki;
    std::string text = key(3).pem() + toPem(pki.leaf) + toPem(pki.inter) + toPem(pki.root);
    TlsCert c(text.c_str(), nullptr);
    EXPECT_EQ(c.pem(), toPem(pki.leaf));
    EXPECT_EQ(c.chainPem(), toPem(pki.inter) + toPem(pki.root));
    ASSERT_TRUE(c.chain());
    EXPECT_EQ(sk_X509_num(c.chain()), 2);

    auto list = TlsCert::loadChain(text);
    ASSERT_EQ(list.size(), 3u);  // the key block gives no entry
    EXPECT_EQ(list.front().getSubjectName(), "leaf");
    EXPECT_EQ(list.back().getSubjectName(), "root");
    EXPECT_TRUE(TlsCert::loadChain("no pem here").empty());

    EXPECT_EQ(qvtest::errorText([&] { TlsCert t(key(0).pem().c_str(), nullptr); }),
              "No certificate found (no start line)");
}

TEST(TlsCertTest, SocketFormCopiesAndMovesOwnership) {
    Pki pki;
    STACK_OF(X509)* empty = sk_X509_new_null();
    TlsCert a(pki.leaf, empty);
    sk_X509_free(empty);
    EXPECT_EQ(a.chain(), nullptr);
    EXPECT_EQ(a.chainPem(), "");
    EXPECT_NE(a.x509(), pki.leaf);

    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, pki.inter);
    TlsCert b(pki.leaf, chain);
    sk_X509_free(chain);  // the object holds its own references
    EXPECT_EQ(b.chainPem(), toPem(pki.inter));

    EXPECT_EQ(b.getSubjectName(), "leaf");
    TlsCert moved(std::move(b));
    EXPECT_EQ(b.x509(), nullptr);
    EXPECT_EQ(moved.getSubjectName(), "leaf");
    a = std::move(moved);
    EXPECT_EQ(a.getSubjectName(), "leaf");  // cache emptied by the move
    EXPECT_EQ(a.getIssuerName(), "inter");
}

TEST(TlsCertTest, FileLoadingLimits) {
    qvtest::TempDir dir;
    Pki pki;
    std::string pem = toPem(pki.leaf);
    std::string exact = dir.write("exact.pem", pem + std::string(20480 - pem.size(), '\n'));
    EXPECT_EQ(TlsCert(exact.c_str()).getSubjectName(), "leaf");
    EXPECT_EQ(qvtest::errorText([&] {
                  TlsCert c(dir.write("big.pem", pem + std::string(20481 - pem.size(), '\n')).c_str());
              }),
              "File is too large");
    EXPECT_EQ(qvtest::errorText([&] { TlsCert c(dir.path().c_str()); }),
              "File doesn't seem to be a regular file");
    EXPECT_EQ(qvtest::errorText([&] { TlsCert c(dir.file("none").c_str()); }),
              "Cannot open file: No such file or directory");
}

TEST(TlsCertTest, VerifiesAgainstTheCaStore) {
    Pki pki;
    auto rootDer = toDer(pki.root);
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, pki.inter);
    TlsCert c(pki.leaf, chain);
    sk_X509_free(chain);

    std::string err;
    EXPECT_FALSE(c.isValid(&err));  // no store yet
    c.initCA(rootDer.data(), rootDer.size());
    EXPECT_TRUE(c.isValid(&err)) << err;

    c.initCA(rootDer.data(), 0);
    err.clear();
    EXPECT_FALSE(c.isValid(&err));
    EXPECT_EQ(err, "unable to get local issuer certificate");

    auto otherDer = toDer(pki.other);
    c.initCA(otherDer.data(), otherDer.size());
    EXPECT_FALSE(c.isValid(nullptr));

    // Two certificates and stray bytes: both stay trusted.
    std::vector<unsigned char> bundle = otherDer;
    bundle.insert(bundle.end(), rootDer.begin(), rootDer.end());
    bundle.insert(bundle.end(), {0x30, 0x03, 0x01});
    EXPECT_EQ(
        qvtest::errorText([&] { c.initCA(bundle.data(), bundle.size()); }).rfind("d2i_X509() failed", 0), 0u);
    EXPECT_TRUE(c.isValid(nullptr));
}

TEST(TlsCertTest, TimeCheckCanBeSwitchedOff) {
    Pki pki;
    X509* expired = makeCert("old", key(2), pki.root, key(0), false, 9, -86400 * 10, -86400);
    TlsCert c(expired, nullptr);
    X509_free(expired);
    auto rootDer = toDer(pki.root);
    c.initCA(rootDer.data(), rootDer.size());
    std::string err;
    EXPECT_FALSE(c.isValid(&err));
    EXPECT_EQ(err, "certificate has expired");
    EXPECT_TRUE(c.isValid(&err, TlsCert::NO_CHECK_TIME));
}

TEST(TlsCertTest, ValidateChainChecksTheGivenChain) {
    Pki pki;
    auto rootDer = toDer(pki.root);
    TlsCert leaf(pki.leaf, nullptr);
    std::list<TlsCert> good;
    good.emplace_back(pki.inter, nullptr);
    std::list<TlsCert> foreign;
    foreign.emplace_back(pki.other, nullptr);

    EXPECT_FALSE(TlsCert::validateChain(&leaf, good));  // no store
    leaf.initCA(rootDer.data(), rootDer.size());
    EXPECT_TRUE(TlsCert::validateChain(&leaf, good));
    EXPECT_FALSE(TlsCert::validateChain(&leaf, foreign));
    EXPECT_FALSE(TlsCert::validateChain(&leaf, {}));
    EXPECT_FALSE(TlsCert::validateChain(nullptr, good));
}

TEST(TlsCertTest, IsKeyMatchesOnlyTheCertificateKey) {
    Pki pki;
    TlsCert c(pki.leaf, nullptr);
    EXPECT_TRUE(c.isKey(key(2)));
    EXPECT_FALSE(c.isKey(key(1)));
    EXPECT_FALSE(c.isKey(key(3)));
}

TEST(TlsCertTest, InspectsNamesSerialAndExtensions) {
    X509* x = makeCert("a", key(0), nullptr, key(0), false, 0);
    X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("b"), -1, -1, 0);
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, "80FF0A");  // DER needs a leading 00 for the sign
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    addExt(x, x, NID_subject_alt_name, "DNS:example.org,IP:192.0.2.1,IP:2001:db8::1,email:a@b.example");
    addExt(x, x, NID_netscape_comment, "hello comment");
    addExt(x, x, NID_info_access, "caIssuers;URI:http://ca.example/ca.crt");
    addExt(x, x, NID_subject_key_identifier, "hash");
    addExt(x, x, NID_authority_key_identifier, "keyid:always");
    TlsCert c(x, nullptr);
    X509_free(x);

    EXPECT_EQ(c.getSubjectName(), "a b");
    EXPECT_EQ(c.getSerial(), "80:FF:0A");
    EXPECT_EQ(c.getSerialVec(), (std::vector<unsigned char>{0x80, 0xff, 0x0a}));
    EXPECT_EQ(c.getSan(), (std::list<std::string>{"example.org", "192.0.2.1", "2001:db8::1", "a@b.example"}));
    EXPECT_EQ(c.getComment(), "hello comment");
    EXPECT_FALSE(c.hasOcsp());
    EXPECT_EQ(c.getAuthKeyId().size(), 20u);
    EXPECT_TRUE(c.hasExtension(NID_subject_alt_name));
    EXPECT_FALSE(c.hasExtension(NID_crl_distribution_points));
    EXPECT_EQ(qvtest::errorText([&] { c.getExtension<int>(88); }), "Property not found (nid=88)");

    long now = time(nullptr);
    EXPECT_NEAR(c.notBefore().toEpoch(), now - 3600, 5);
    EXPECT_NEAR(c.notAfter().toEpoch(), now + 86400, 5);

    X509* bare = makeCert("", key(0), nullptr, key(0), false, 1);
    addExt(bare, bare, NID_info_access, "OCSP;URI:http://ocsp.example/");
    TlsCert d(bare, nullptr);
    X509_free(bare);
    EXPECT_TRUE(d.hasOcsp());
    EXPECT_EQ(d.getSerial(), "01");
    EXPECT_TRUE(d.getSan().empty());
    EXPECT_EQ(d.getComment(), "");
    EXPECT_TRUE(d.getAuthKeyId().empty());
}

TEST(TlsCertTest, TypedExtensionValues) {
    int nidStr = TlsCert::createNid("1.3.6.1.4.1.99999.1", "qvTestStr", "qv test string");
    int nidInt = TlsCert::createNid("1.3.6.1.4.1.99999.2", "qvTestInt", "qv test integer");
    ASSERT_NE(nidStr, 0);
    ASSERT_NE(nidInt, 0);
    EXPECT_EQ(TlsCert::createNid("1.3.6.1.4.1.99999.1", "qvTestStr", "qv test string"), 0);

    TlsCertReq req(key(0), "");
    req.addExtension(nidStr, std::string("grüße"));
    req.addExtension(nidInt, 300);
    TlsCert c = req.selfSign(1);
    EXPECT_EQ(c.getExtension<std::string>(nidStr), "grüße");
    EXPECT_EQ(c.getExtension<int>(nidInt), 300);
    EXPECT_EQ(c.getExtension<long>(nidInt), 300);
    EXPECT_EQ(c.getExtension<unsigned char>(nidInt), 44);
    EXPECT_EQ(qvtest::errorText([&] {
                  c.getExtension<std::string>(nidInt);
              }).rfind("d2i_ASN1_UTF8STRING failed", 0),
              0u);
    EXPECT_EQ(qvtest::errorText([&] { c.getExtension<int>(nidStr); }).rfind("d2i_ASN1_INTEGER failed", 0),
              0u);
    const unsigned char* raw;
    int len;
    c.getExtension(nidInt, &raw, &len);
    EXPECT_EQ(std::vector<unsigned char>(raw, raw + len),
              (std::vector<unsigned char>{0x02, 0x02, 0x01, 0x2c}));
}
