// Compact JWS text from outside: parsing and checking must only ever throw.
#include "Util/Jwk.h"
#include "Util/Jws.h"
#include "Util/TlsKey.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace {

// Tries each input as a compact JWS, checked against three keys of different types, and then
// separately as a JSON key. The key set is built once per process, because generating keys for
// each input would be slow. ec and rsa are built from ecTls and rsaTls, which must therefore stay
// declared before them.
struct Keys {
    Jwk hs{json{{"kty", "oct"}, {"k", "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ"}}};
    std::unique_ptr<TlsKey> ecTls = TlsKey::generate("ec-prime256v1");
    std::unique_ptr<TlsKey> rsaTls = TlsKey::generate("rsa-1024");
    Jwk ec{*ecTls};
    Jwk rsa{*rsaTls};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Keys keys;
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Jws jws(text);
        for (Jwk* k : {&keys.hs, &keys.ec, &keys.rsa}) {
            try {
                // A refusal by one key must not keep the next from being tried.
                jws.check(*k);
            } catch (const std::exception&) {
            }
        }
        jws.serialize();
        jws.dump();
    } catch (const std::exception&) {
    }
    try {
        Jwk k(json::parse(text));
        k.getPublicKey();
        k.getFingerprint();
    } catch (const std::exception&) {
    }
    return 0;
}
