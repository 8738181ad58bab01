// Key, certificate and request bytes from outside: loading must only ever throw.
#include "Util/TlsCert.h"
#include "Util/TlsCertReq.h"
#include "Util/TlsKey.h"
#include "Util/TlsKeyEc.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// Offers the same bytes to the loaders of keys, certificates, chains and requests. Each has its
// own try block, so a refusal by one does not skip the others. The key for the request loader is
// made once and kept between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<TlsKey> key = TlsKey::generate("ec-prime256v1");
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto k = TlsKey::loadString(text.data(), text.size(), "pass");
        k->pem();
    } catch (const std::exception&) {
    }
    try {
        // The constructor takes the pointer's address and could move it, so it gets a copy; data
        // is needed again for initCA.
        const unsigned char* p = data;
        TlsKeyEc k(&p, size);
    } catch (const std::exception&) {
    }
    try {
        // The passphrase keeps OpenSSL from asking on a terminal for encrypted items.
        TlsCert c(text.c_str(), "pass");
        // These calls are reached only when the certificate loaded, and the first that throws
        // skips the rest.
        c.getSan();
        c.getSubjectName();
        c.getSerial();
        c.getComment();
        c.hasOcsp();
        c.getAuthKeyId();
        c.notAfter().toEpoch();
        c.chainPem();
        c.initCA(data, size);
        c.isValid(nullptr);
    } catch (const std::exception&) {
    }
    try {
        for (auto& c : TlsCert::loadChain(text)) c.getIssuerName();
    } catch (const std::exception&) {
    }
    try {
        TlsCertReq r(*key, text);
    } catch (const std::exception&) {
    }
    return 0;
}
