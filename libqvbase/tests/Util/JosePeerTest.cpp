// JSON Web Keys and Signatures checked against python3-jwcrypto.
#include "Util/Base64.h"
#include "Util/Jwk.h"
#include "Util/Jws.h"
#include "Util/TlsKey.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a jwcrypto snippet with Debian's interpreter; stdin carries the data.
std::string python(const std::string& code, const std::string& input) {
    // The snippet travels as the -c argument, which leaves stdin free for the data it reads.
    // EXPECT rather than ASSERT is needed because ASSERT cannot be used in a function that returns
    // a value; after a failure the caller goes on with whatever was printed.
    auto r = qvtest::run({"/usr/bin/python3", "-c", code}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Probes by importing the module in a separate interpreter, so the answer holds for the same
// /usr/bin/python3 that python() runs.
bool haveJwcrypto() {
    return qvtest::run({"/usr/bin/python3", "-c", "import jwcrypto"}).exitCode == 0;
}

// A macro, not a function, since FAIL and GTEST_SKIP return only from the function they stand in
// and must leave the test body itself. In CI a missing package is a failure, so these checks
// cannot drop out there as mere skips.
#define REQUIRE_JWCRYPTO()                                            \
    do {                                                              \
        if (!haveJwcrypto()) {                                        \
            if (qvtest::inCi()) FAIL() << "python3-jwcrypto missing"; \
            GTEST_SKIP() << "python3-jwcrypto missing";               \
        }                                                             \
    } while (0)

}  // namespace

TEST(JosePeerTest, FingerprintsMatchJwcryptoThumbprints) {
    REQUIRE_JWCRYPTO();
    std::string input;
    std::string ours;
    for (const char* name : {"rsa-1024", "ec-prime256v1", "ec-secp384r1", "ec-secp521r1"}) {
        auto key = TlsKey::generate(name);
        Jwk jwk(*key);
        // dump() without an indent keeps each key on a single line, which the line-by-line reader
        // in the snippet relies on.
        input += jwk.getPublicKey().dump() + "\n";
        ours += Base64::encode(jwk.getFingerprint(), true, 0) + "\n";
    }
    // Both sides hold one thumbprint per line in the order of the names above, so one comparison
    // covers the four keys.
    EXPECT_EQ(python("import sys\n"
                     "from jwcrypto import jwk\n"
                     "for line in sys.stdin:\n"
                     "    print(jwk.JWK.from_json(line).thumbprint())\n",
                     input),
              ours);
}

// Signs with our keys and lets jwcrypto verify. Its verify() raises on a bad signature, which ends
// the script with a non-zero exit code and cuts the printed list short, so both checks notice.
TEST(JosePeerTest, JwcryptoVerifiesOurTokens) {
    REQUIRE_JWCRYPTO();
    auto ec = TlsKey::generate("ec-prime256v1");
    auto rsa = TlsKey::generate("rsa-2048");
    Jwk ecKey(*ec), rsaKey(*rsa);
    Jwk hsKey(json{{"kty", "oct"}, {"k", "c2VjcmV0LWtleS1mb3ItdGVzdHMtMTIzNDU2Nzg5MA"}});
    // The key pointers refer to the locals above. The HMAC case spells out its JWK because
    // getPublicKey() leaves k out of an oct key, and a verifier needs that shared secret.
    struct Case {
        Jws::alg_t alg;
        Jwk* key;
        json jwk;  // what jwcrypto verifies with
    } cases[] = {
        {Jws::ALG_ES256, &ecKey, ecKey.getPublicKey()},
        {Jws::ALG_RS256, &rsaKey, rsaKey.getPublicKey()},
        {Jws::ALG_HS256, &hsKey, json{{"kty", "oct"}, {"k", "c2VjcmV0LWtleS1mb3ItdGVzdHMtMTIzNDU2Nzg5MA"}}}};
    for (auto& c : cases) {
        // Several tokens, so that r or s with leading zero octets turn up now and then.
        std::string input;
        for (int i = 0; i < 8; ++i) {
            Jws jws(c.alg);
            // The counter makes each payload different and shows up in the output; the non-ASCII
            // text makes UTF-8 pass through both JSON libraries.
            jws.setPayload(json{{"n", i}, {"text", "grüße"}});
            jws.sign(*c.key, false);
            // Compact JSON and a compact token contain no spaces here, so split() in the snippet
            // yields exactly two fields.
            input += c.jwk.dump() + " " + jws.serialize() + "\n";
        }
        std::string out = python(
            "import sys, json\n"
            "from jwcrypto import jwk, jws\n"
            "for line in sys.stdin:\n"
            "    k, token = line.split()\n"
            "    s = jws.JWS()\n"
            "    s.deserialize(token)\n"
            "    s.verify(jwk.JWK.from_json(k))\n"
            "    print(json.loads(s.payload)['n'], end=' ')\n",
            input);
        EXPECT_EQ(out, "0 1 2 3 4 5 6 7 ") << c.alg;
    }
}

TEST(JosePeerTest, WeVerifyJwcryptoTokens) {
    REQUIRE_JWCRYPTO();
    std::string out = python(
        "from jwcrypto import jwk, jws\n"
        "for kty, alg, args in (('EC', 'ES256', {'crv': 'P-256'}), ('RSA', 'RS256', {'size': 2048})):\n"
        "    k = jwk.JWK.generate(kty=kty, **args)\n"
        "    s = jws.JWS('{\"a\":1}')\n"
        "    s.add_signature(k, None, {'alg': alg})\n"
        "    print(k.export_public(), s.serialize(compact=True))\n",
        "");
    size_t start = 0;
    int seen = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        start = end + 1;
        // The token has no space in it but the exported key may, so the last space is the one that
        // separates them.
        size_t sp = line.rfind(' ');
        Jwk key(json::parse(line.substr(0, sp)));
        Jws jws(line.substr(sp + 1));
        EXPECT_TRUE(jws.check(key)) << line;
        EXPECT_EQ(jws.getPayload(), (json{{"a", 1}}));
        ++seen;
    }
    // The loop body does not run on empty output, so the count is what proves that both the EC and
    // the RSA token were checked.
    EXPECT_EQ(seen, 2);
}
