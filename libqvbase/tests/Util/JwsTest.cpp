/*
 * Tests signing, parsing and checking of JSON Web Signatures in compact form with HMAC, RSA and
 * elliptic curve keys. Published tokens pin the results to known values, while generated keys take
 * a token from sign() through serialize() and a parsed copy to check(). Other tests use keys of
 * the wrong type, signatures of the wrong size and malformed text. A Jws carries state between
 * calls: a change makes dump() refuse until the next sign(), and serialize() replaces the text
 * that a received token is checked against.
 */
#include "Util/Jws.h"

#include "JoseVectors.h"
#include "Util/Base64.h"
#include "Util/Jwk.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <functional>
#include <string>

namespace {

std::string b64(const std::string& s) {
    return Base64::encode(s, true, 0);
}

// The signature is whatever follows the last dot. Text with no dot comes back whole, since npos +
// 1 wraps to 0.
std::string signatureOf(const std::string& compact) {
    return compact.substr(compact.rfind('.') + 1);
}

json publicOnly(const char* text) {
    return Jwk(json::parse(text)).getPublicKey();
}

}  // namespace

TEST(JwsTest, ReproducesPublishedHmacAndRsaSignatures) {
    struct Case {
        const char* key;
        const char* token;
    } cases[] = {{jose::kHsKey, jose::kHsToken}, {jose::kRsaKey, jose::kRsaToken}};
    for (const auto& c : cases) {
        Jwk key(json::parse(c.key));
        Jws jws{std::string(c.token)};
        // Recomputing gives the published text because HMAC and RS256 have no random part. ECDSA
        // normally draws a random number for a signature, so the ES256 token below is verified but
        // not reproduced.
        EXPECT_EQ(jws.calcSignature(key), signatureOf(c.token));
        EXPECT_TRUE(jws.check(key));
        EXPECT_EQ(jws.getPayload()["iss"], "joe");
    }
    // RS256 checks with the public key alone.
    Jwk pub(publicOnly(jose::kRsaKey));
    EXPECT_TRUE(Jws(std::string(jose::kRsaToken)).check(pub));
    EXPECT_THROW(Jws(std::string(jose::kRsaToken)).calcSignature(pub), TlsException);
}

TEST(JwsTest, VerifiesPublishedEcSignature) {
    Jwk pub(publicOnly(jose::kEcKey));
    Jws jws{std::string(jose::kEcToken)};
    EXPECT_TRUE(jws.check(pub));
    std::string token = jose::kEcToken;
    // Flips a bit well inside the signature. The last of its 86 characters would be a poor target:
    // 512 bits fill 85 characters and two bits of the last, so its low bit carries no data.
    token[token.size() - 5] ^= 1;
    EXPECT_FALSE(Jws(token).check(pub));
}

TEST(JwsTest, SignsAndChecksEachAlgorithm) {
    auto rsa = TlsKey::generate("rsa-1024");
    auto ec = TlsKey::generate("ec-prime256v1");
    struct Case {
        Jws::alg_t alg;
        std::unique_ptr<Jwk> key;
        // Length of the unpadded Base64 text, six bits to a character: the 32 octets of
        // HMAC-SHA256 give 256 / 6, rounded up to 43; the 128 octets of a 1024-bit RSA signature
        // give 171; the 64 octets of ES256 give 86.
        size_t sigLen;
    } cases[3];
    cases[0] = {Jws::ALG_HS256, std::make_unique<Jwk>(json::parse(jose::kHsKey)), 43};
    cases[1] = {Jws::ALG_RS256, std::make_unique<Jwk>(*rsa), 171};
    cases[2] = {Jws::ALG_ES256, std::make_unique<Jwk>(*ec), 86};
    for (auto& c : cases) {
        Jws jws(c.alg);
        jws.addProtectedHeader("nonce", "n1");
        jws.setPayload(json{{"a", 1}});
        std::string sig = jws.sign(*c.key, false);
        EXPECT_EQ(sig.size(), c.sigLen) << c.alg;
        std::string compact = jws.serialize();
        json flat = jws.dump();
        EXPECT_EQ(flat["signature"], sig);
        EXPECT_EQ(compact, flat["protected"].get<std::string>() + "." + flat["payload"].get<std::string>() +
                               "." + sig);

        Jws back(compact);
        EXPECT_TRUE(back.check(*c.key)) << c.alg;
        EXPECT_EQ(back.getPayload(), (json{{"a", 1}}));
        if (c.alg != Jws::ALG_HS256) {
            Jwk pub(c.key->getPublicKey());
            EXPECT_TRUE(Jws(compact).check(pub)) << c.alg;
        }
        // Changing the payload breaks the signature.
        std::string forged = compact;
        // The new payload segment has the old length, ten characters for the seven octets of
        // {"a":1} or {"a":2}, so header, dots and signature stay intact and the mismatch comes
        // from the content.
        forged.replace(forged.find('.') + 1, flat["payload"].get<std::string>().size(), b64(R"({"a":2})"));
        EXPECT_FALSE(Jws(forged).check(*c.key)) << c.alg;
    }
}

TEST(JwsTest, AlgorithmMustMatchTheKey) {
    Jwk hs(json::parse(jose::kHsKey));
    Jwk rsa(publicOnly(jose::kRsaKey));
    Jwk ec(publicOnly(jose::kEcKey));
    // A token claiming HS256 signed with the RSA public key's bytes as the
    // HMAC secret must not pass as RS256, nor the other way round.
    EXPECT_FALSE(Jws(std::string(jose::kHsToken)).check(rsa));
    EXPECT_FALSE(Jws(std::string(jose::kHsToken)).check(ec));
    EXPECT_FALSE(Jws(std::string(jose::kRsaToken)).check(hs));
    EXPECT_FALSE(Jws(std::string(jose::kEcToken)).check(rsa));

    // Relabelling the header after signing is caught too.
    Jws relabelled(Jws::ALG_HS256);
    // Overwrites the header of an object built for HS256. The parsed copy takes its algorithm from
    // this text, so it expects RS256 and refuses the HMAC key that did the signing.
    relabelled.addProtectedHeader("alg", "RS256");
    relabelled.setPayload(json{{"x", 1}});
    relabelled.sign(hs, false);
    EXPECT_FALSE(Jws(relabelled.serialize()).check(hs));

    std::string none = b64(R"({"alg":"none"})") + "." + b64("{}") + ".";
    EXPECT_EQ(qvtest::errorText([&] { Jws j(none); }), "JWS: unknown algorithm");
}

TEST(JwsTest, EcSignatureMustHaveTwoFullHalves) {
    Jwk ec(publicOnly(jose::kEcKey));
    std::string token = jose::kEcToken;
    std::vector<unsigned char> sig;
    Base64::decode(signatureOf(token), sig, true);
    std::string head = token.substr(0, token.rfind('.') + 1);
    // r and s of 31 octets each: same numbers if the leading octets were zero, still refused.
    ASSERT_EQ(sig.size(), 64u);
    std::vector<unsigned char> shortSig(sig);
    // The later octet goes first: index 32 is the start of s as long as nothing before it has been
    // removed. Erasing the front first would move s to index 31.
    shortSig.erase(shortSig.begin() + 32);
    shortSig.erase(shortSig.begin());
    EXPECT_FALSE(Jws(head + Base64::encode(shortSig, true, 0)).check(ec));
    std::vector<unsigned char> longSig(sig);
    // Same order as above, now growing both halves to 33 octets. The added zeros leave the numbers
    // r and s unchanged, so the refusal rests on the length of 66 alone.
    longSig.insert(longSig.begin() + 32, 0);
    longSig.insert(longSig.begin(), 0);
    EXPECT_FALSE(Jws(head + Base64::encode(longSig, true, 0)).check(ec));
    EXPECT_FALSE(Jws(head + std::string(3000, 'A')).check(ec));
    EXPECT_FALSE(Jws(head).check(ec));
}

TEST(JwsTest, ParsesCompactFormStrictly) {
    std::string h = b64(R"({"alg":"HS256"})");
    std::string p = b64(R"({"x":1})");
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"abc", "Jws: invalid input data"},
        {h + "." + p, "Jws: invalid input data"},
        {b64(R"({"alg":5})") + "." + p + ".", "JWS: 'alg' is not a string"},
        {b64(R"(["alg"])") + "." + p + ".", "JWS: missing 'alg' header"},
        {b64(R"({"typ":"JWT"})") + "." + p + ".", "JWS: missing 'alg' header"},
        {b64(R"({"alg":"hs256"})") + "." + p + ".", "JWS: unknown algorithm"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvtest::errorText([&] { Jws j(c.text); }), c.message) << c.text;
    EXPECT_THROW(Jws j(h + ".." + "sig"), json::parse_error);
    EXPECT_THROW(Jws j(b64("{") + "." + p + "."), json::parse_error);

    // The first two dots split the token; all that follows, dots included, is kept as the
    // signature text. serialize() can return the same token because h and p are already in the
    // compact form it writes.
    Jws dots(h + "." + p + ".a.b.c");
    EXPECT_EQ(dots.serialize(), h + "." + p + ".a.b.c");
}

TEST(JwsTest, ModifiedStateGuardsDumpAndSigning) {
    Jwk hs(json::parse(jose::kHsKey));
    Jws jws(Jws::ALG_HS256);
    jws.setPayload(json{{"x", 1}});
    EXPECT_EQ(qvtest::errorText([&] { jws.dump(); }), "Jws::dump(): data was modified");
    jws.sign(hs, false);
    EXPECT_NO_THROW(jws.dump());
    jws.addProtectedHeader("k", 1);
    EXPECT_THROW(jws.dump(), std::runtime_error);

    // Signed straight after construction: the header is encoded, not empty.
    Jws fresh(Jws::ALG_HS256);
    fresh.sign(hs, false);
    EXPECT_EQ(fresh.serialize().rfind(b64(R"({"alg":"HS256"})") + "..", 0), 0u);

    // Embedding the key: signed over the header that carries it.
    Jwk rsa(json::parse(jose::kRsaKey));
    Jws embed(Jws::ALG_RS256);
    embed.setPayload(json{{"x", 1}});
    // Encodes the header once before the key is in it, so sign() must encode it afresh. Otherwise
    // the signature would cover a header without "jwk".
    embed.serialize();
    embed.sign(rsa, true);
    std::string compact = embed.serialize();
    std::vector<unsigned char> header;
    Base64::decode(compact.substr(0, compact.find('.')), header, true);
    Jwk inner(json::parse(header.begin(), header.end())["jwk"]);
    EXPECT_TRUE(Jws(compact).check(inner));
    EXPECT_EQ(embed.dump()["protected"], compact.substr(0, compact.find('.')));

    // An oct key has no public form: "jwk" is null.
    Jws octEmbed(Jws::ALG_HS256);
    octEmbed.sign(hs, true);
    std::vector<unsigned char> hdr;
    Base64::decode(octEmbed.serialize().substr(0, octEmbed.serialize().find('.')), hdr, true);
    EXPECT_EQ(std::string(hdr.begin(), hdr.end()), R"({"alg":"HS256","jwk":null})");
}

TEST(JwsTest, ReceivedSegmentsAreCheckedAsReceived) {
    Jwk hs(json::parse(jose::kHsKey));
    Jws jws{std::string(jose::kHsToken)};  // header text not in compact sorted form
    EXPECT_TRUE(jws.check(hs));
    jws.serialize();  // re-encodes header and payload from the JSON values
    // The signature covers the received octets, so a token has to be checked before serialize() is
    // called on it.
    EXPECT_FALSE(jws.check(hs));
}
