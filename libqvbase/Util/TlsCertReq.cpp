/*
 * Turns subject fields, alternative names and extra extensions into either a PEM signing request
 * or a self-signed certificate, using OpenSSL and one key held by reference. The fields come from
 * the setters or from an existing PEM request, which the constructor parses and checks against the
 * key. selfSign and pem each build a fresh OpenSSL object, fill it through the same subject and
 * extension helpers, and sign it as the last change. A failing OpenSSL call is reported as a
 * TlsException that drains the error queue.
 */
#include "Util/TlsCertReq.h"

#include "Util/TlsCert.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"
#include "Util/TlsPtr.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstring>

using namespace tlsptr;

namespace {

// Encodes each name as a DNS entry of one non-critical subjectAltName extension, keeping the list
// order.
ExtPtr sanExtension(const std::list<std::string>& names) {
    GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
    if (!gens) throw TlsException::withStack("sk_GENERAL_NAME_new_null() failed");
    for (const auto& n : names) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        // Until the value is attached, gn and ia5 are separate allocations, so both are freed by
        // hand here; the free functions accept null.
        if (!gn || !ia5 || !ASN1_STRING_set(ia5, n.data(), int(n.size()))) {
            GENERAL_NAME_free(gn);
            ASN1_IA5STRING_free(ia5);
            throw TlsException::withStack("GENERAL_NAME_new() failed");
        }
        // gn owns ia5 from here on, so the failure path below frees gn alone; freeing ia5 too
        // would be a double free.
        GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
        if (!sk_GENERAL_NAME_push(gens.get(), gn)) {
            GENERAL_NAME_free(gn);
            throw TlsException::withStack("sk_GENERAL_NAME_push() failed");
        }
    }
    ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get()));
    if (!ext) throw TlsException::withStack("X509V3_EXT_i2d(subjectAltName) failed");
    return ext;
}

// value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// ctx may be null for extensions that need no issuer or subject data, and failure becomes the
// start of the exception text.
ExtPtr confExtension(X509V3_CTX* ctx, int nid, const std::string& value, const char* failure) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
    if (!ext) throw TlsException::withStack(failure);
    return ext;
}

// X509_add_ext stores a copy, so ext still frees its own object on return. Position -1 appends.
void addToCert(X509* cert, ExtPtr ext) {
    if (!X509_add_ext(cert, ext.get(), -1)) throw TlsException::withStack("X509_add_ext() failed");
}

// Serial numbers must not repeat, so they are random: 127 bits, positive, never zero.
void setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw TlsException::withStack("RAND_bytes() failed");
    // Clearing the top bit keeps the INTEGER positive, and setting the next one rules out zero and
    // fixes the length at 16 bytes. A first byte of 0x00 becomes 0x40, and 0xff becomes 0x7f.
    bytes[0] = (bytes[0] & 0x7f) | 0x40;
    BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
        throw TlsException::withStack("BN_to_ASN1_INTEGER() failed");
}

}  // namespace

// Subject attributes in the order they are read and written.
#define QV_SUBJECT_FIELDS(X)                                                 \
    X(_commonName, "commonName", NID_commonName)                             \
    X(_email, "email", NID_pkcs9_emailAddress)                               \
    X(_organization, "organization", NID_organizationName)                   \
    X(_organizationalUnit, "organizationalUnit", NID_organizationalUnitName) \
    X(_locality, "locality", NID_localityName)                               \
    X(_state, "state", NID_stateOrProvinceName)                              \
    X(_country, "country", NID_countryName)

// The fields are filled first and the key is compared last; a mismatch throws out of the
// constructor, so no object with foreign subject data remains.
TlsCertReq::TlsCertReq(const TlsKey& key, const std::string& pem) : _key(key) {
    if (pem.empty()) return;
    X509ReqPtr req;
    {
        BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
        if (!bio) throw TlsException::withStack("BIO_new_mem_buf() failed");
        req.reset(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!req) throw TlsException::withStack("PEM_read_bio_X509_REQ() failed");

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    // A request may repeat an attribute, but each field here holds one string, so the values are
    // joined with spaces. Two organizationalUnit entries "Web" and "Ops" become "Web Ops" and are
    // later written back as a single entry.
    auto join = [subject](int nid) {
        std::string out;
        for (const auto& v : TlsCert::getName(subject, nid)) {
            if (!out.empty()) out += ' ';
            out += v;
        }
        return out;
    };
#define QV_READ_FIELD(field, word, nid) field = join(nid);
    QV_SUBJECT_FIELDS(QV_READ_FIELD)
#undef QV_READ_FIELD

    ExtStackPtr exts(X509_REQ_get_extensions(req.get()));
    // Of the requested extensions only the alternative names are taken over; a comment or other
    // extension in the PEM is not. The common name is assigned directly above, so it isn't added
    // to _san here.
    if (exts) {
        auto* names =
            static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr));
        if (names) {
            _san = TlsCert::getSan(names);
            GENERAL_NAMES_free(names);
        }
    }

    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    if (!pub) throw TlsException::withStack("Unable to get public key from CSR");
    // EVP_PKEY_eq returns 0 for different keys and negative values for different types or
    // unsupported comparisons, so only 1 counts as a match. pub is borrowed from req and must not
    // be freed.
    if (EVP_PKEY_eq(pub, _key.pkey()) != 1) throw TlsException::withStack("Key doesn't match CSR");
}

TlsCertReq::~TlsCertReq() {
    if (_extensions) sk_X509_EXTENSION_pop_free(_extensions, X509_EXTENSION_free);
}

// Earlier names stay in the list: setting "a.example" and then "b.example" leaves both as
// alternative names.
void TlsCertReq::setCommonName(std::string v) {
    _commonName = std::move(v);
    for (const auto& n : _san)
        if (n == _commonName) return;
    _san.push_back(_commonName);
}

// The text is parsed before the stack is created or touched, which is what leaves the request
// unchanged on a bad value. Repeated nids are not filtered; each call appends another extension.
void TlsCertReq::addExtensionText(int nid, const std::string& text) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, text.c_str()));
    if (!ext) throw TlsException::withStack("X509V3_EXT_conf_nid() failed");
    if (!_extensions) {
        _extensions = sk_X509_EXTENSION_new_null();
        if (!_extensions) throw TlsException::withStack("sk_X509_EXTENSION_new_null() failed");
    }
    if (!sk_X509_EXTENSION_push(_extensions, ext.get()))
        throw TlsException::withStack("sk_X509_EXTENSION_push() failed");
    // The stack owns the extension only after a successful push. Releasing earlier would leak it
    // on failure, and not releasing would free it twice.
    ext.release();
}

template <>
void TlsCertReq::addExtension<std::string>(int nid, std::string value) {
    // FORMAT:UTF8 keeps non-ASCII text from being encoded a second time.
    addExtensionText(nid, "ASN1:FORMAT:UTF8,UTF8String:" + value);
}

template <>
void TlsCertReq::addExtension<unsigned int>(int nid, unsigned int value) {
    // OpenSSL parses the number from decimal text: 7 is passed as "ASN1:INTEGER:7".
    addExtensionText(nid, "ASN1:INTEGER:" + std::to_string(value));
}

template <>
void TlsCertReq::addExtension<int>(int nid, int value) {
    addExtensionText(nid, "ASN1:INTEGER:" + std::to_string(value));
}

void TlsCertReq::addName(X509_NAME* name, const char* word, int nid, const std::string& value) {
    if (value.empty()) return;
    // Each entry is appended as its own name component, so call order is the order in the name.
    // OpenSSL also applies its length limits per attribute: a country of "DE" is accepted, while
    // "Germany" throws.
    if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()), int(value.size()),
                                    -1, 0))
        throw TlsException::withStack(std::string("X509_NAME_add_entry_by_NID(") + word + ") failed");
}

void TlsCertReq::addSubject(X509_NAME* name) const {
#define QV_ADD_FIELD(field, word, nid) addName(name, word, nid, field);
    QV_SUBJECT_FIELDS(QV_ADD_FIELD)
#undef QV_ADD_FIELD
}

// The order of steps matters: the key identifiers need the public key, the authority identifier
// also needs serial and subject, and the signature must cover everything.
TlsCert TlsCertReq::selfSign(unsigned int days) const {
    X509Ptr cert(X509_new());
    if (!cert) throw TlsException::withStack("X509_new() failed");
    X509* x = cert.get();
    X509_set_version(x, X509_VERSION_3);
    setRandomSerial(x);
    // A null base time means the current time, so days = 1 ends the validity 24 hours from now.
    if (!X509_gmtime_adj(X509_getm_notBefore(x), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(x), int(days), 0, nullptr))
        throw TlsException::withStack("X509_gmtime_adj() failed");

    // This pointer refers to the name inside the certificate, so addSubject edits it in place. The
    // issuer is then set as a copy of the finished subject, which makes the certificate
    // self-issued.
    X509_NAME* subject = X509_get_subject_name(x);
    addSubject(subject);
    if (!X509_set_issuer_name(x, subject)) throw TlsException::withStack("X509_set_issuer_name() failed");
    if (!X509_set_pubkey(x, _key.pkey())) throw TlsException::withStack("X509_set_pubkey() failed");

    X509V3_CTX ctx;
    // Issuer and subject are both x because the certificate is signed with its own key.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    if (!_san.empty()) addToCert(x, sanExtension(_san));
    addToCert(x, confExtension(&ctx, NID_basic_constraints, "CA:FALSE",
                               "X509V3_EXT_conf_nid(basicConstraints) failed"));
    addToCert(x, confExtension(&ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment",
                               "X509V3_EXT_conf_nid(keyUsage) failed"));
    addToCert(
        x, confExtension(&ctx, NID_ext_key_usage, "serverAuth", "X509V3_EXT_conf_nid(extKeyUsage) failed"));

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    // The SHA-1 digest of the public key is the customary key identifier, 20 bytes long. It serves
    // both the subject and the authority identifier below, which must agree in a self-signed
    // certificate.
    if (!X509_pubkey_digest(x, EVP_sha1(), md, &mdLen))
        throw TlsException::withStack("X509_pubkey_digest() failed");
    {
        Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> skid(ASN1_OCTET_STRING_new());
        if (!skid || !ASN1_OCTET_STRING_set(skid.get(), md, int(mdLen)))
            throw TlsException::withStack("ASN1_OCTET_STRING_set() failed");
        ExtPtr ext(X509V3_EXT_i2d(NID_subject_key_identifier, 0, skid.get()));
        if (!ext) throw TlsException::withStack("X509V3_EXT_i2d(subjectKeyIdentifier) failed");
        addToCert(x, std::move(ext));
    }
    {
        // Names the issuer in two ways, by key digest and by issuer name plus serial number. All
        // of them are this certificate's own values.
        Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free> akid(AUTHORITY_KEYID_new());
        if (!akid) throw TlsException::withStack("AUTHORITY_KEYID_new() failed");
        akid->keyid = ASN1_OCTET_STRING_new();
        akid->issuer = sk_GENERAL_NAME_new_null();
        akid->serial = ASN1_INTEGER_dup(X509_get_serialNumber(x));
        GENERAL_NAME* dir = GENERAL_NAME_new();
        X509_NAME* dirName = X509_NAME_dup(subject);
        // The allocations are checked together so that one cleanup path serves all failures. akid
        // frees its three members itself, while dir and dirName stay local until handed over.
        bool ok = akid->keyid && akid->issuer && akid->serial && dir && dirName &&
                  ASN1_OCTET_STRING_set(akid->keyid, md, int(mdLen));
        if (ok) {
            // Ownership moves in two steps, dirName into dir and dir into the issuer stack. Each
            // pointer is nulled once it has moved, so the frees below touch only what was not
            // handed over.
            GENERAL_NAME_set0_value(dir, GEN_DIRNAME, dirName);
            dirName = nullptr;
            ok = sk_GENERAL_NAME_push(akid->issuer, dir) > 0;
            if (ok) dir = nullptr;
        }
        X509_NAME_free(dirName);
        GENERAL_NAME_free(dir);
        if (!ok) throw TlsException::withStack("AUTHORITY_KEYID construction failed");
        ExtPtr ext(X509V3_EXT_i2d(NID_authority_key_identifier, 0, akid.get()));
        if (!ext) throw TlsException::withStack("X509V3_EXT_i2d(authorityKeyIdentifier) failed");
        addToCert(x, std::move(ext));
    }
    if (!_comment.empty())
        addToCert(
            x, confExtension(&ctx, NID_netscape_comment, _comment, "X509V3_EXT_conf_nid(nsComment) failed"));
    // The certificate receives copies, so _extensions stays intact and selfSign or pem can be
    // called again.
    if (_extensions)
        for (int i = 0; i < sk_X509_EXTENSION_num(_extensions); ++i)
            if (!X509_add_ext(x, sk_X509_EXTENSION_value(_extensions, i), -1))
                throw TlsException::withStack("X509_add_ext() failed");

    // A change to the certificate after this point would invalidate the signature.
    if (X509_sign(x, _key.pkey(), EVP_sha256()) <= 0) throw TlsException::withStack("X509_sign() failed");
    // TlsCert makes its own copy, so the local certificate is still freed on return.
    return TlsCert(x, nullptr);
}

// Builds and signs a new request on each call, so later setter calls show up in the next result.
std::string TlsCertReq::pem() const {
    X509ReqPtr req(X509_REQ_new());
    if (!req) throw TlsException::withStack("X509_REQ_new() failed");
    if (!X509_REQ_set_pubkey(req.get(), _key.pkey()))
        throw TlsException::withStack("X509_REQ_set_pubkey() failed");
    {
        X509NamePtr name(X509_NAME_new());
        if (!name) throw TlsException::withStack("X509_NAME_new() failed");
        addSubject(name.get());
        // The request copies the name, so the local one can be freed at the end of the block.
        if (!X509_REQ_set_subject_name(req.get(), name.get()))
            throw TlsException::withStack("X509_REQ_set_subject_name() failed");
    }

    ExtStackPtr exts(sk_X509_EXTENSION_new_null());
    if (!exts) throw TlsException::withStack("sk_X509_EXTENSION_new_null() failed");
    // Takes over ext; it is released only once exts holds it, so a failed push still frees it.
    auto push = [&exts](ExtPtr ext) {
        if (!sk_X509_EXTENSION_push(exts.get(), ext.get()))
            throw TlsException::withStack("sk_X509_EXTENSION_push() failed");
        ext.release();
    };
    if (!_comment.empty())
        push(confExtension(nullptr, NID_netscape_comment, _comment, "X509V3_EXT_conf_nid(nsComment) failed"));
    if (!_san.empty()) push(sanExtension(_san));
    if (_extensions)
        for (int i = 0; i < sk_X509_EXTENSION_num(_extensions); ++i)
            push(ExtPtr(X509_EXTENSION_dup(sk_X509_EXTENSION_value(_extensions, i))));
    // Without extensions the attribute is left out altogether instead of being written empty.
    if (sk_X509_EXTENSION_num(exts.get()) > 0 && !X509_REQ_add_extensions(req.get(), exts.get()))
        throw TlsException::withStack("X509_REQ_add_extensions() failed");

    if (X509_REQ_sign(req.get(), _key.pkey(), EVP_sha256()) <= 0)
        throw TlsException::withStack("X509_REQ_sign() failed");
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509_REQ(bio.get(), req.get()))
        throw TlsException::withStack("PEM_write_bio_X509_REQ() failed");
    char* data = nullptr;
    // data points into the BIO's buffer and has no terminating NUL, so the text is copied by
    // length before bio is destroyed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(len));
}
