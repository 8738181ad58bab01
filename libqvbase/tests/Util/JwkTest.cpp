/*
 * Exercises Jwk as a reader and writer of RSA, EC and oct keys, built from JSON or from a TlsKey.
 * Most tests load a key, export it with getPublicKey() and compare the JSON, the fingerprint or
 * the OpenSSL key with a known value or a second Jwk. The others feed in malformed or mismatched
 * keys and pin the exact error text, so rewording a message in Jwk means updating the tables here.
 */
#include "Util/Jwk.h"

#include "JoseVectors.h"
#include "Util/Base64.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"
#include "Util/TlsKeyEc.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include "support/TestSupport.h"

#include <functional>
#include <string>

namespace {

json parse(const char* text) {
    return json::parse(text);
}

}  // namespace

TEST(JwkTest, FingerprintIsTheThumbprint) {
    json k = parse(jose::kThumbprintKey);
    k.erase("kid");  // a kid takes part in the hash
    Jwk jwk(k);
    // alg is still in the key at this point, so the match also shows that it stays out of the
    // hash.
    EXPECT_EQ(Base64::encode(jwk.getFingerprint(), true, 0), jose::kThumbprint);
    Jwk withKid(parse(jose::kThumbprintKey));
    EXPECT_NE(Base64::encode(withKid.getFingerprint(), true, 0), jose::kThumbprint);
    EXPECT_EQ(withKid.getPublicKey()["kid"], "2011-04-29");
    EXPECT_FALSE(withKid.getPublicKey().contains("alg"));
}

TEST(JwkTest, PublicKeyHasOnlyPublicMembersAndReadsBack) {
    for (const char* text : {jose::kRsaKey, jose::kEcKey}) {
        Jwk full(parse(text));
        json pub = full.getPublicKey();
        EXPECT_FALSE(pub.contains("d"));
        EXPECT_FALSE(pub.contains("p"));
        Jwk back(pub);
        EXPECT_EQ(back.getPublicKey(), pub);
        EXPECT_EQ(back.getFingerprint(), full.getFingerprint());
        // EVP_PKEY_eq compares public parts, so a public-only key equals its private original. It
        // can return negative values for mismatched or unsupported types, hence the test for
        // exactly 1.
        EXPECT_EQ(EVP_PKEY_eq(back.getKeyPkey(), full.getKeyPkey()), 1);
    }
    EXPECT_EQ(Jwk(parse(jose::kEcKey)).getPublicKey(),
              json::parse(R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                             "y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})"));
}

TEST(JwkTest, FromTlsKeyKeepsAnIndependentCopy) {
    for (const char* name : {"ec-prime256v1", "ec-secp384r1", "ec-secp521r1", "rsa-1024"}) {
        auto key = TlsKey::generate(name);
        Jwk jwk(*key);
        EXPECT_EQ(jwk.getKeyType(), key->getType() == TlsKey::TYPE_EC ? Jwk::KTY_EC : Jwk::KTY_RSA);
        EXPECT_EQ(EVP_PKEY_eq(jwk.getKeyPkey(), key->pkey()), 1);
        // The source goes away before the export below, which would fail if jwk still depended on
        // it.
        key.reset();
        json pub = jwk.getPublicKey();
        EXPECT_FALSE(pub.contains("kid"));
        if (pub["kty"] == "EC") {
            // Coordinates have the full field width: 32, 48 and 66 octets for the three curves,
            // which is 43, 64 and 88 Base64 characters without padding.
            size_t width = pub["crv"] == "P-256" ? 43 : pub["crv"] == "P-384" ? 64 : 88;
            EXPECT_EQ(pub["x"].get<std::string>().size(), width) << name;
            EXPECT_EQ(pub["y"].get<std::string>().size(), width) << name;
        }
    }
}

TEST(JwkTest, EcCoordinatesKeepTheirLeadingZeros) {
    // Find a key whose x starts with a zero octet (about 1 in 256).
    std::vector<unsigned char> priv(32, 0);
    // Starts at 1 because zero is not a valid private key. The keys are counted rather than
    // random, so every run finds the same one.
    for (int i = 1; i < 5000; ++i) {
        // The counter fills the last two octets in big-endian order: i = 300 gives 1 and 44.
        priv[30] = static_cast<unsigned char>(i >> 8);
        priv[31] = static_cast<unsigned char>(i);
        TlsKeyEc key(TlsKeyEc::CURVE_P256, priv);
        json pub = Jwk(key).getPublicKey();
        std::vector<unsigned char> x;
        Base64::decode(pub["x"].get<std::string>(), x, true);
        // Must be an ASSERT, as x[0] is read next. A coordinate stripped of its zero octet would
        // already stop here with 31.
        ASSERT_EQ(x.size(), 32u);
        if (x[0] == 0) {
            EXPECT_EQ(pub["x"].get<std::string>().size(), 43u);
            EXPECT_EQ(Jwk(pub).getPublicKey(), pub);
            return;
        }
    }
    FAIL() << "no key with a short x found";
}

TEST(JwkTest, OctKeys) {
    // AQID is the Base64 form of the octets 1, 2, 3. The numeric use is accepted and does not
    // appear in the export.
    Jwk k(json{{"kty", "oct"}, {"k", "AQID"}, {"kid", "a"}, {"use", 7}});
    EXPECT_EQ(k.getKeyOctet(), (std::vector<unsigned char>{1, 2, 3}));
    // The secret k must not be exported, so only the kid is left.
    EXPECT_EQ(k.getPublicKey(), (json{{"kid", "a"}}));
    EXPECT_EQ(qvtest::errorText([&] { k.getKeyPkey(); }), "JWK key error (wrong key format requested)");
    Jwk bare(json{{"kty", "oct"}, {"k", ""}});
    EXPECT_TRUE(bare.getKeyOctet().empty());
    // An empty k is a valid key, and with no kid either nothing is ever put into the export, which
    // stays null rather than an empty object.
    EXPECT_TRUE(bare.getPublicKey().is_null());
    Jwk rsa(parse(jose::kRsaKey));
    EXPECT_EQ(qvtest::errorText([&] { rsa.getKeyOctet(); }), "JWK key error (wrong key format requested)");
}

TEST(JwkTest, RefusesBadKeys) {
    json ec = parse(jose::kEcKey);
    // Both helpers take the JSON by value and return the changed copy, so ec stays intact for the
    // following cases.
    auto without = [](json j, const char* m) {
        j.erase(m);
        return j;
    };
    auto with = [](json j, const char* m, json v) {
        j[m] = v;
        return j;
    };
    // Some rows fix the order of the checks: with y missing and a bad crv together, the missing
    // coordinate is reported, so presence is tested before the curve name. In the k and x rows the
    // + is outside the URL-safe alphabet.
    struct Case {
        json jwk;
        const char* message;
    } cases[] = {
        {json::array(), "JWK parse error (no kty)"},
        {json{{"k", "AA"}}, "JWK parse error (no kty)"},
        {json{{"kty", 1}}, "JWK parse error: kty is not a string"},
        {with(ec, "kty", "ec"), "JWK parse error: unknown key type: ec"},
        {json{{"kty", "oct"}}, "JWK parse error (no k)"},
        {json{{"kty", "oct"}, {"k", 5}}, "JWK parse error: k is not a string"},
        {json{{"kty", "oct"}, {"k", "a+b"}}, "JWK parse error: error while decoding k"},
        {without(ec, "crv"), "JWK parse error (crv missing or not a string)"},
        {with(without(ec, "y"), "crv", "prime256v1"), "JWK parse error (x/y missing)"},
        {with(ec, "crv", "prime256v1"), "JWK parse error (unsupported curve)"},
        {with(ec, "x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVE+"),
         "JWK parse error (base64 decode failed)"},
        {json{{"kty", "RSA"}, {"n", "AQAB"}}, "JWK parse error (n/e missing)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvtest::errorText([&] { Jwk k(c.jwk); }), c.message) << c.jwk.dump();

    // Not on the curve: OpenSSL refuses, with its details appended.
    json off = with(ec, "y", "y_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
    // rfind with position 0 can match only at the start, which makes this a prefix test and leaves
    // the OpenSSL details open.
    EXPECT_EQ(
        qvtest::errorText([&] { Jwk k(off); }).rfind("JWK parse error (can't set curve parameters X/Y)", 0),
        0u);
    EXPECT_THROW(Jwk k(off), TlsException);
    // A number where a string belongs is the JSON library's type error.
    EXPECT_THROW(Jwk k(with(ec, "x", 12)), json::type_error);
    // Padding and line breaks are fine.
    EXPECT_NO_THROW(Jwk k(with(ec, "x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV7\n6e8Tus9uPHvRVEU=")));
}

TEST(JwkTest, RsaPartialPrivateMembersAreIgnored) {
    json k = parse(jose::kRsaKey);
    k.erase("q");
    k.erase("qi");
    Jwk partial(k);  // read without p, q and the CRT values
    Jwk full(parse(jose::kRsaKey));
    // Equality here means the same n and e; it says nothing about the private parts that were
    // dropped.
    EXPECT_EQ(EVP_PKEY_eq(partial.getKeyPkey(), full.getKeyPkey()), 1);
    // p, dp and dq are still present, yet without d the key reads as a plain public one.
    k.erase("d");
    Jwk pub(k);
    EXPECT_EQ(pub.getPublicKey(), full.getPublicKey());
}
