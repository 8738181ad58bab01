/*
 * Times JWS signing with three algorithms, and loading and verifying a certificate. Keys and the
 * self-signed certificate are made before the timed loops, so generating them is not counted. The
 * signing benchmarks differ only in key and algorithm and share one loop.
 */
#include "Util/Base64.h"
#include "Util/Jwk.h"
#include "Util/Jws.h"
#include "Util/TlsCert.h"
#include "Util/TlsCertReq.h"
#include "Util/TlsKey.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The payload is set and serialized once; the iterations repeat only sign() on the same object.
void signLoop(benchmark::State& state, Jws::alg_t alg, Jwk& key) {
    Jws jws(alg);
    jws.setPayload(json{{"resource", "host"}, {"nonce", "0123456789abcdef"}});
    jws.serialize();
    for (auto _ : state) benchmark::DoNotOptimize(jws.sign(key, false));
    state.SetItemsProcessed(state.iterations());
}

// A self-signed certificate and its DER form (for the CA store).
struct CertFixture {
    std::unique_ptr<TlsKey> key = TlsKey::generate("ec-prime256v1");
    std::string pem;
    std::vector<unsigned char> der;
    CertFixture() {
        TlsCertReq req(*key, "");
        req.setCommonName("bench.example");
        pem = req.selfSign(30).pem();
        std::string body;
        // Cuts out the text between the line end of the BEGIN line and the END marker; the base64
        // decodes to DER.
        size_t begin = pem.find('\n') + 1;
        body = pem.substr(begin, pem.find("-----END") - begin);
        Base64::decode(body, der, false);
    }
};

}  // namespace

static void BM_JwsSignHS256(benchmark::State& state) {
    Jwk key(json{{"kty", "oct"}, {"k", "c2VjcmV0LWtleS1mb3ItYmVuY2htYXJrcy0wMTIzNDU2"}});
    signLoop(state, Jws::ALG_HS256, key);
}
BENCHMARK(BM_JwsSignHS256);

static void BM_JwsSignRS256(benchmark::State& state) {
    auto tls = TlsKey::generate("rsa-2048");
    Jwk key(*tls);
    signLoop(state, Jws::ALG_RS256, key);
}
BENCHMARK(BM_JwsSignRS256);

static void BM_JwsSignES256(benchmark::State& state) {
    auto tls = TlsKey::generate("ec-prime256v1");
    Jwk key(*tls);
    signLoop(state, Jws::ALG_ES256, key);
}
BENCHMARK(BM_JwsSignES256);

static void BM_CertLoad(benchmark::State& state) {
    CertFixture f;
    for (auto _ : state) {
        // A new object each round, so its construction and destruction are both timed.
        TlsCert cert(f.pem.c_str(), nullptr);
        benchmark::DoNotOptimize(cert.x509());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CertLoad);

static void BM_CertVerify(benchmark::State& state) {
    CertFixture f;
    TlsCert cert(f.pem.c_str(), nullptr);
    // A self-signed certificate is its own issuer, so it is handed in as its own CA, once, ahead
    // of the loop.
    cert.initCA(f.der.data(), f.der.size());
    for (auto _ : state) benchmark::DoNotOptimize(cert.isValid(nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CertVerify);
