/*
 * Wraps an OpenSSL certificate with an optional chain and a store of CA certificates, and reads
 * names, dates, extensions and the serial number from it. The constructors that read PEM share
 * loadFromBio(), which sorts the certificates found into the main one and its chain. isValid() and
 * validateChain() both end in verify() and judge against the store that initCA() fills, so
 * initCA() comes first. The object owns its three OpenSSL pointers. Several const getters fill
 * caches on first use, so threads that share an object need a lock.
 */
#include "Util/TlsCert.h"

#include "Util/FileUtil.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"
#include "Util/TlsPtr.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace tlsptr;

namespace {

// In bytes, and only for the constructor that takes a path; a file of exactly 20480 bytes is still
// accepted.
constexpr long kMaxCertFileSize = 20480;

// Frees the stack together with the entries still on it. The wrapper gives Ptr a deleter with one
// argument.
void freeInfoStack(STACK_OF(X509_INFO) * s) {
    sk_X509_INFO_pop_free(s, X509_INFO_free);
}
using InfoStackPtr = Ptr<STACK_OF(X509_INFO), freeInfoStack>;

// BIO_pending() gives the number of bytes held in memory, so one read fetches them all; an empty
// BIO gives "".
std::string bioToString(BIO* bio) {
    long n = BIO_pending(bio);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) BIO_read(bio, out.data(), int(n));
    return out;
}

// Copies by length, so a NUL inside the value is kept, unlike in getName(). A failed conversion
// gives "".
std::string utf8(const ASN1_STRING* s) {
    unsigned char* buf = nullptr;
    int len = ASN1_STRING_to_UTF8(&buf, s);
    if (len < 0 || !buf) return {};
    // Owns the buffer OpenSSL allocated, so it is freed even if building the string throws.
    BufPtr owned(buf);
    return std::string(reinterpret_cast<char*>(buf), size_t(len));
}

// OpenSSL delivers the fields in GMT. The struct is cleared first so that no field is read unset.
Date asn1TimeToDate(const ASN1_TIME* t) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    ASN1_TIME_to_tm(t, &tm);
    return Date(tm);
}

// Uses the common names only: "a" and "b" become "a b", and a name without any gives "".
std::string joinNames(X509_NAME* name) {
    std::string out;
    for (const auto& n : TlsCert::getName(name, NID_commonName)) {
        if (!out.empty()) out += ' ';
        out += n;
    }
    return out;
}

// Certificates in chain only help to build the path; trust comes from store alone. Throws when the
// check cannot be set up, while a failed check returns false. err is written only on failure and
// may be null.
bool verify(X509_STORE* store, X509* cert, STACK_OF(X509) * chain, unsigned long flags, std::string* err) {
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx) throw TlsException::withStack("X509_STORE_CTX_new() failed");
    if (!X509_STORE_CTX_init(ctx.get(), store, cert, chain))
        throw TlsException::withStack("X509_STORE_CTX_init() failed");
    if (flags) X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), flags);
    // X509_verify_cert() can also return a negative value on an internal error, which counts as
    // not valid.
    bool ok = X509_verify_cert(ctx.get()) == 1;
    if (!ok && err) *err = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return ok;
}

}  // namespace

TlsCert::TlsCert(const char* path) {
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the descriptor.
    FileUtil::FilePtr fp(fopen(path, "re"));
    if (!fp) throw TlsException(std::string("Cannot open file: ") + strerror(errno));
    struct stat st;
    // Asks the open descriptor, not the path, so the tests apply to the very file that is read
    // even if the path is replaced.
    if (fstat(fileno(fp.get()), &st) != 0)
        throw TlsException("Cannot get statistics for recently opened key file");
    // The size tested next is meaningful only for a regular file; a pipe or device could deliver
    // more.
    if (!S_ISREG(st.st_mode)) throw TlsException("File doesn't seem to be a regular file");
    if (st.st_size > kMaxCertFileSize) throw TlsException("File is too large");
    // BIO_NOCLOSE leaves closing to fp, which outlives the BIO because it was declared first.
    BioPtr bio(BIO_new_fp(fp.get(), BIO_NOCLOSE));
    if (!bio) throw TlsException::withStack("BIO_new_fp() failed");
    loadFromBio(bio.get(), nullptr);
}

TlsCert::TlsCert(const char* pem, const char* passphrase) {
    // The BIO reads pem in place without a copy, so the text must stay unchanged until loading
    // ends.
    BioPtr bio(BIO_new_mem_buf(pem, int(strlen(pem))));
    if (!bio) throw TlsException::withStack("BIO_new_mem_buf() failed");
    loadFromBio(bio.get(), passphrase);
}

// The certificate is copied, while the chain becomes a new stack sharing the same certificates
// with their reference counts raised. The caller keeps its own references to both. An empty chain
// is treated like none.
TlsCert::TlsCert(const X509* cert, stack_st_X509* chain) {
    if (cert) _cert = X509_dup(cert);
    if (chain && sk_X509_num(chain) > 0) _chain = X509_chain_up_ref(chain);
}

// The source is left with null pointers, so its destructor frees nothing. Cached values are not
// taken over; the getters work them out again.
TlsCert::TlsCert(TlsCert&& other) noexcept : _store(other._store), _cert(other._cert), _chain(other._chain) {
    other._store = nullptr;
    other._cert = nullptr;
    other._chain = nullptr;
}

// The former certificate, chain and store pass to other and are freed with it. This object's
// caches described the former certificate and have to go.
TlsCert& TlsCert::operator=(TlsCert&& other) noexcept {
    if (this == &other) return *this;
    std::swap(_store, other._store);
    std::swap(_cert, other._cert);
    std::swap(_chain, other._chain);
    clearCaches();
    return *this;
}

// X509_free() and X509_STORE_free() accept null, as left behind by a move.
TlsCert::~TlsCert() {
    if (_chain) sk_X509_pop_free(_chain, X509_free);
    X509_free(_cert);
    X509_STORE_free(_store);
}

// An empty value means "not read yet" to the getters, so clearing is enough to make them read
// again. A Date made from a null pointer is the unset state that notBefore() and notAfter() test
// for.
void TlsCert::clearCaches() {
    _comment.clear();
    _subjectName.clear();
    _issuerName.clear();
    _notBefore = Date(static_cast<long*>(nullptr));
    _notAfter = Date(static_cast<long*>(nullptr));
    _san.clear();
    _serial.clear();
}

// Order matters: from a text with a key, certificate A and certificate B, the key is skipped, A
// becomes _cert and B goes to _chain.
void TlsCert::loadFromBio(BIO* bio, const char* passphrase) {
    InfoStackPtr infos(PEM_X509_INFO_read_bio(bio, nullptr, nullptr, const_cast<char*>(passphrase)));
    if (!infos) throw TlsException::withStack("PEM_X509_INFO_read_bio() failed");
    while (sk_X509_INFO_num(infos.get()) > 0) {
        // Shifting takes the entry off the stack, so infos no longer frees it and this loop must.
        X509_INFO* info = sk_X509_INFO_shift(infos.get());
        X509* x = info->x509;
        // Takes over the certificate; otherwise X509_INFO_free() would free it along with the
        // entry.
        info->x509 = nullptr;
        X509_INFO_free(info);
        if (!x) continue;
        if (!_cert) {
            _cert = x;
            continue;
        }
        // Made only for a second certificate, so _chain stays null when there is just one.
        if (!_chain) _chain = sk_X509_new_null();
        if (!_chain || !sk_X509_push(_chain, x)) {
            // The failed push left x without an owner.
            X509_free(x);
            throw TlsException::withStack("sk_X509_push() failed");
        }
    }
    // Text without any PEM block also ends here, as OpenSSL then returns an empty stack and not
    // null.
    if (!_cert) throw TlsException("No certificate found (no start line)");
}

// Gives one object per certificate, in the order of the text and each without a chain. Unlike
// loadFromBio(), text without certificates is no error but gives an empty list.
std::list<TlsCert> TlsCert::loadChain(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) throw TlsException::withStack("BIO_new_mem_buf() failed");
    InfoStackPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!infos) throw TlsException::withStack("PEM_X509_INFO_read_bio() failed");
    std::list<TlsCert> out;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        // Keys and CRLs in the text are no chain entries.
        X509* x = sk_X509_INFO_value(infos.get(), i)->x509;
        // The constructor copies x, so the stack can still free its own.
        if (x) out.emplace_back(x, nullptr);
    }
    return out;
}

// Writes the main certificate only. Followed by chainPem(), it gives text in the order
// loadFromBio() expects.
std::string TlsCert::pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw TlsException::withStack("BIO_new() failed");
    PEM_write_bio_X509(bio.get(), _cert);
    return bioToString(bio.get());
}

std::string TlsCert::chainPem() const {
    if (!_chain || sk_X509_num(_chain) == 0) return "";
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw TlsException::withStack("BIO_new() failed");
    for (int i = 0; i < sk_X509_num(_chain); ++i) PEM_write_bio_X509(bio.get(), sk_X509_value(_chain, i));
    return bioToString(bio.get());
}

// Expects DER certificates one directly after the other and replaces any earlier store. With
// length 0 the store is empty.
void TlsCert::initCA(const unsigned char* data, unsigned long length) {
    X509_STORE_free(_store);
    _store = X509_STORE_new();
    if (!_store) throw TlsException::withStack("X509_STORE_new() failed");
    const unsigned char* p = data;
    const unsigned char* end = data + length;
    while (p < end) {
        // d2i_X509() moves p past what it has read: after certificates of 1000 and 800 bytes p
        // stands at 1800, the end. Bytes that do not parse as a certificate throw.
        X509Ptr x(d2i_X509(nullptr, &p, long(end - p)));
        if (!x) throw TlsException::withStack("d2i_X509() failed");
        // The store takes its own reference, so x can let go of its one.
        X509_STORE_add_cert(_store, x.get());
    }
}

// NO_CHECK_TIME leaves the validity dates out of the check; it is the only flag looked at here.
bool TlsCert::isValid(std::string* err, ValidationFlags flags) const {
    return verify(_store, _cert, _chain, (flags & NO_CHECK_TIME) ? X509_V_FLAG_NO_CHECK_TIME : 0, err);
}

// Uses the store of cert but not its own chain: only the certificates passed in serve as
// intermediates. Without a certificate or a store the answer is false.
bool TlsCert::validateChain(TlsCert* cert, const std::list<TlsCert>& chain) {
    if (!cert || !cert->_cert || !cert->_store) return false;
    X509StackPtr untrusted(sk_X509_new_null());
    if (!untrusted) throw TlsException::withStack("sk_X509_new_null() failed");
    for (const auto& c : chain) {
        if (!c._cert) continue;
        if (!sk_X509_push(untrusted.get(), c._cert)) throw TlsException::withStack("sk_X509_push() failed");
        // Pushing does not raise the reference count, yet the stack gives up a reference to each
        // entry when freed. Raised only after a successful push, so a failed one leaves nothing to
        // undo.
        X509_up_ref(c._cert);
    }
    return verify(cert->_store, cert->_cert, untrusted.get(), 0, nullptr);
}

// Compares the public parts only. EVP_PKEY_eq() has further results for keys of different or
// unsupported types, so only 1 counts as a match. The key from X509_get0_pubkey() stays the
// certificate's and is not freed.
bool TlsCert::isKey(const TlsKey& key) const {
    EVP_PKEY* pub = X509_get0_pubkey(_cert);
    if (!pub) return false;
    return EVP_PKEY_eq(pub, key.pkey()) == 1;
}

// The search starts behind -1, at the first extension, and index 0 is a hit.
bool TlsCert::hasExtension(int nid) const {
    return X509_get_ext_by_NID(_cert, nid, -1) >= 0;
}

// Hands out a pointer into the certificate: it must not be freed and is valid only as long as the
// certificate is. The bytes are the extension's value still in its DER encoding, the first one if
// nid occurs repeatedly.
void TlsCert::getExtension(int nid, const unsigned char** data, int* length) const {
    int idx = X509_get_ext_by_NID(_cert, nid, -1);
    if (idx < 0) throw TlsException("Property not found (nid=" + std::to_string(nid) + ")");
    ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(_cert, idx));
    *data = ASN1_STRING_get0_data(value);
    *length = ASN1_STRING_length(value);
}

template <>
std::string TlsCert::getExtension<std::string>(int nid) const {
    const unsigned char* data;
    int length;
    getExtension(nid, &data, &length);
    // Accepts only a value encoded as UTF8String; another type throws. The call advances data,
    // which is a local pointer, so the certificate is untouched.
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &data, length);
    if (!s) throw TlsException::withStack("d2i_ASN1_UTF8STRING failed");
    std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
    ASN1_UTF8STRING_free(s);
    return out;
}

namespace {

// Expects the extension's value to be a DER INTEGER. ASN1_INTEGER_get() gives -1 for a number that
// does not fit a long.
long integerExtension(const TlsCert& cert, int nid) {
    const unsigned char* data;
    int length;
    cert.getExtension(nid, &data, &length);
    ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &data, length);
    if (!i) throw TlsException::withStack("d2i_ASN1_INTEGER failed");
    long v = ASN1_INTEGER_get(i);
    ASN1_INTEGER_free(i);
    return v;
}

}  // namespace

// The cast does not check the range: 300 read as unsigned char gives 44.
#define QV_INTEGER_EXTENSION(T)                              \
    template <>                                              \
    T TlsCert::getExtension<T>(int nid) const {              \
        return static_cast<T>(integerExtension(*this, nid)); \
    }
QV_INTEGER_EXTENSION(unsigned char)
QV_INTEGER_EXTENSION(signed char)
QV_INTEGER_EXTENSION(unsigned int)
QV_INTEGER_EXTENSION(int)
QV_INTEGER_EXTENSION(unsigned long)
QV_INTEGER_EXTENSION(long)
#undef QV_INTEGER_EXTENSION

std::string TlsCert::getComment() const {
    // A certificate without a comment never fills the cache and is searched on each call.
    if (!_comment.empty()) return _comment;
    auto* s = static_cast<ASN1_IA5STRING*>(X509_get_ext_d2i(_cert, NID_netscape_comment, nullptr, nullptr));
    if (!s) return "";
    _comment = utf8(s);
    ASN1_IA5STRING_free(s);
    return _comment;
}

Date TlsCert::notBefore() const {
    // The pointer from X509_get0_notBefore() belongs to the certificate and is not freed.
    if (_notBefore.empty()) _notBefore = asn1TimeToDate(X509_get0_notBefore(_cert));
    return _notBefore;
}

Date TlsCert::notAfter() const {
    if (_notAfter.empty()) _notAfter = asn1TimeToDate(X509_get0_notAfter(_cert));
    return _notAfter;
}

bool TlsCert::hasOcsp() const {
    auto* aia =
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(_cert, NID_info_access, nullptr, nullptr));
    // Null also when the extension cannot be decoded or occurs more than once.
    if (!aia) return false;
    bool found = false;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia) && !found; ++i) {
        ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        // The extension can list other access methods too, such as the issuer's certificate, and
        // only an OCSP entry with a URI counts.
        found = OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location->type == GEN_URI;
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return found;
}

// Puts all kinds into one list without marking which is which; kinds not handled below are left
// out.
std::list<std::string> TlsCert::getSan(const stack_st_GENERAL_NAME* names) {
    std::list<std::string> out;
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        switch (gn->type) {
            case GEN_EMAIL:
            case GEN_DNS:
            case GEN_URI: {
                unsigned char* buf = nullptr;
                // These three kinds are all stored as IA5 strings, so the same union member serves
                // them.
                int len = ASN1_STRING_to_UTF8(&buf, gn->d.ia5);
                if (buf) {
                    out.emplace_back(reinterpret_cast<char*>(buf), size_t(len < 0 ? 0 : len));
                    OPENSSL_free(buf);
                }
                break;
            }
            case GEN_IPADD: {
                char text[46] = "";
                int len = ASN1_STRING_length(gn->d.ip);
                const unsigned char* ip = ASN1_STRING_get0_data(gn->d.ip);
                if (len == 4)
                    inet_ntop(AF_INET, ip, text, sizeof text);
                else if (len == 16)
                    inet_ntop(AF_INET6, ip, text, sizeof text);
                if (text[0]) out.emplace_back(text);
                break;
            }
            default:
                break;
        }
    }
    return out;
}

std::list<std::string> TlsCert::getSan() const {
    if (!_san.empty()) return _san;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(_cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return {};
    // The list holds copies, so the decoded names can be freed next.
    _san = getSan(names);
    GENERAL_NAMES_free(names);
    return _san;
}

// Each search resumes behind the last index, so repeated entries all come out, in the order of the
// name.
std::list<std::string> TlsCert::getName(X509_NAME* name, int nid) {
    std::list<std::string> out;
    if (!name) return out;
    for (int idx = X509_NAME_get_index_by_NID(name, nid, -1); idx != -1;
         idx = X509_NAME_get_index_by_NID(name, nid, idx)) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
        if (!data) continue;
        unsigned char* buf = nullptr;
        int len = ASN1_STRING_to_UTF8(&buf, data);
        if (len < 0) continue;
        out.emplace_back(reinterpret_cast<char*>(buf));  // up to the first NUL
        OPENSSL_free(buf);
    }
    return out;
}

// Holds the common names, not the whole distinguished name.
std::string TlsCert::getSubjectName() const {
    if (_subjectName.empty()) _subjectName = joinNames(X509_get_subject_name(_cert));
    return _subjectName;
}

std::string TlsCert::getIssuerName() const {
    if (_issuerName.empty()) _issuerName = joinNames(X509_get_issuer_name(_cert));
    return _issuerName;
}

// Empty when the extension is missing, cannot be decoded, or names the issuer without a key
// identifier.
std::vector<unsigned char> TlsCert::getAuthKeyId() const {
    int idx = X509_get_ext_by_NID(_cert, NID_authority_key_identifier, -1);
    if (idx < 0) return {};
    auto* akid = static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(X509_get_ext(_cert, idx)));
    if (!akid) return {};
    std::vector<unsigned char> out;
    if (akid->keyid) {
        const unsigned char* p = ASN1_STRING_get0_data(akid->keyid);
        out.assign(p, p + ASN1_STRING_length(akid->keyid));
    }
    AUTHORITY_KEYID_free(akid);
    return out;
}

// The magnitude, most significant byte first, without sign or leading zeros: 500 gives the bytes
// 01 F4. A serial number of 0 has no bytes and gives an empty vector.
std::vector<unsigned char> TlsCert::getSerialVec() const {
    const ASN1_INTEGER* serial = X509_get_serialNumber(_cert);
    if (!serial) return {};
    BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn) return {};
    std::vector<unsigned char> out(size_t(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// Upper-case digit pairs joined by colons: 500 gives "01:F4", and 0 gives "".
std::string TlsCert::getSerial() const {
    if (!_serial.empty()) return _serial;
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : getSerialVec()) {
        if (!s.empty()) s += ':';
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    _serial = s;
    return s;
}

// Registers the OID in OpenSSL's table for the whole process; the result serves as nid for
// hasExtension() and getExtension(). It is 0 on failure, for instance when the OID is already
// known.
int TlsCert::createNid(const char* oid, const char* shortName, const char* longName) {
    return OBJ_create(oid, shortName, longName);
}
