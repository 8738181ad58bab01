#include "Util/TlsCertReq.h"

#include "Util/TlsCert.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const TlsKey& key() {
    static auto k = TlsKey::generate("ec-prime256v1");
    return *k;
}

std::string tlsError(const std::function<void()>& f) {
    try {
        f();
    } catch (const TlsException& e) {
        return e.what();
    }
    return "";
}

std::vector<int> extensionNids(const TlsCert& c) {
    std::vector<int> out;
    for (int i = 0; i < X509_get_ext_count(c.x509()); ++i)
        out.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(c.x509(), i))));
    return out;
}

bool hasRequestedExtensions(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    bool has = exts && sk_X509_EXTENSION_num(exts) > 0;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
    return has;
}

}  // namespace

TEST(TlsCertReqTest, CommonNameJoinsTheAlternativeNamesOnce) {
    TlsCertReq r(key(), "");
    r.setCommonName("a.example");
    r.addSAN("b.example");
    r.setCommonName("a.example");
    EXPECT_EQ(r.getSAN(), (std::list<std::string>{"a.example", "b.example"}));
    r.setCommonName("c.example");
    EXPECT_EQ(r.getSAN(), (std::list<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(r.getCommonName(), "c.example");

    TlsCertReq s(key(), "");
    s.addSAN("a.example");
    s.setCommonName("a.example");
    s.setCommonName("");
    EXPECT_EQ(s.getSAN(), (std::list<std::string>{"a.example", ""}));
}

TEST(TlsCertReqTest, RequestRoundTripsThroughPem) {
    TlsCertReq r(key(), "");
    r.setCommonName("host.example");
    r.addSAN("192.0.2.7");
    r.setEmail("admin@host.example");
    r.setOrganization("Org");
    r.setOrganizationalUnit("Unit");
    r.setLocality("Town");
    r.setState("State");
    r.setCountry("DE");
    r.setComment("note");
    std::string pem = r.pem();
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(pem.back(), '\n');

    TlsCertReq back(key(), pem);
    EXPECT_EQ(back.getCommonName(), "host.example");
    EXPECT_EQ(back.getEmail(), "admin@host.example");
    EXPECT_EQ(back.getOrganization(), "Org");
    EXPECT_EQ(back.getOrganizationalUnit(), "Unit");
    EXPECT_EQ(back.getLocality(), "Town");
    EXPECT_EQ(back.getState(), "State");
    EXPECT_EQ(back.getCountry(), "DE");
    EXPECT_EQ(back.getSAN(), (std::list<std::string>{"host.example", "192.0.2.7"}));

    auto other = TlsKey::generate("ec-prime256v1");
    EXPECT_EQ(tlsError([&] { TlsCertReq x(*other, pem); }), "Key doesn't match CSR");
    EXPECT_EQ(tlsError([&] { TlsCertReq x(key(), "garbage"); }).rfind("PEM_read_bio_X509_REQ() failed", 0),
              0u);
}

TEST(TlsCertReqTest, BadSubjectEntryFailsBothOutputs) {
    TlsCertReq r(key(), "");
    r.setCountry("DEU");
    std::string want = "X509_NAME_add_entry_by_NID(country) failed";
    EXPECT_EQ(tlsError([&] { r.pem(); }).rfind(want, 0), 0u);
    EXPECT_EQ(tlsError([&] { r.selfSign(1); }).rfind(want, 0), 0u);
}

TEST(TlsCertReqTest, EmptyRequestSelfSignsWithFixedExtensions) {
    TlsCertReq r(key(), "");
    TlsCert c = r.selfSign(30);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c.x509())), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(c.x509())), 0);
    EXPECT_EQ(extensionNids(c), (std::vector<int>{NID_basic_constraints, NID_key_usage, NID_ext_key_usage,
                                                  NID_subject_key_identifier, NID_authority_key_identifier}));
    EXPECT_EQ(X509_get_version(c.x509()), 2);
    EXPECT_TRUE(c.isKey(key()));
    EXPECT_NEAR(c.notAfter().toEpoch() - c.notBefore().toEpoch(), 30 * 86400, 1);
    EXPECT_EQ(c.getAuthKeyId().size(), 20u);
    EXPECT_FALSE(hasRequestedExtensions(r.pem()));

    // Trusted as its own CA.
    r.setCommonName("a.example");
    TlsCert named = r.selfSign(1);
    unsigned char* der = nullptr;
    int len = i2d_X509(named.x509(), &der);
    named.initCA(der, len);
    OPENSSL_free(der);
    std::string err;
    EXPECT_TRUE(named.isValid(&err)) << err;
}

TEST(TlsCertReqTest, SelfSignedCertificateContent) {
    TlsCertReq r(key(), "");
    r.setCommonName("a.example");
    r.addSAN("10.0.0.1");
    r.setComment("made here");
    r.addExtension(NID_key_usage, std::string("x"));  // not merged with the fixed one
    r.addExtension(NID_netscape_ssl_server_name, -5);
    r.addExtension(NID_netscape_revocation_url, 4000000000u);
    TlsCert c = r.selfSign(1);
    EXPECT_EQ(
        extensionNids(c),
        (std::vector<int>{NID_subject_alt_name, NID_basic_constraints, NID_key_usage, NID_ext_key_usage,
                          NID_subject_key_identifier, NID_authority_key_identifier, NID_netscape_comment,
                          NID_key_usage, NID_netscape_ssl_server_name, NID_netscape_revocation_url}));
    EXPECT_EQ(c.getSan(), (std::list<std::string>{"a.example", "10.0.0.1"}));
    // Written as a DNS name whatever it looks like.
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.x509(), NID_subject_alt_name, nullptr, nullptr));
    EXPECT_EQ(sk_GENERAL_NAME_value(names, 1)->type, GEN_DNS);
    GENERAL_NAMES_free(names);
    EXPECT_EQ(c.getComment(), "made here");
    EXPECT_EQ(c.getExtension<int>(NID_netscape_ssl_server_name), -5);
    EXPECT_EQ(c.getExtension<unsigned long>(NID_netscape_revocation_url), 4000000000ul);
    EXPECT_EQ(c.getSubjectName(), "a.example");
    EXPECT_EQ(c.getIssuerName(), "a.example");
}

TEST(TlsCertReqTest, SerialsAreRandomAndLarge) {
    TlsCertReq r(key(), "");
    TlsCert a = r.selfSign(1);
    TlsCert b = r.selfSign(1);
    EXPECT_NE(a.getSerial(), b.getSerial());
    EXPECT_GE(a.getSerialVec().size(), 8u);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(a.x509()), nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    BN_free(bn);
}

TEST(TlsCertReqTest, RefusedExtensionLeavesRequestUnchanged) {
    TlsCertReq r(key(), "");
    EXPECT_EQ(tlsError([&] { r.addExtension(NID_undef, 1); }).rfind("X509V3_EXT_conf_nid() failed", 0), 0u);
    EXPECT_FALSE(hasRequestedExtensions(r.pem()));
    EXPECT_EQ(extensionNids(r.selfSign(1)).size(), 5u);
}
