#pragma once

#include "Util/Date.h"

#include <list>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct X509_name_st X509_NAME;
typedef struct bio_st BIO;
struct stack_st_X509;
struct stack_st_GENERAL_NAME;

class TlsKey;

// One X.509 certificate with the chain that came with it and an optional CA
// store. Move-only. The const getters fill caches, so one object belongs to
// one thread at a time.
class TlsCert {
public:
    enum ValidationFlags { NO_CHECK_TIME = 1 };

    // PEM file of at most 20480 bytes: first certificate, the rest as chain.
    // Throws TlsException.
    explicit TlsCert(const char* path);
    // NUL-terminated PEM text; passphrase may be null. Throws TlsException.
    TlsCert(const char* pem, const char* passphrase);
    // Copies cert and up-references the chain; the caller keeps what it passed.
    TlsCert(const X509* cert, stack_st_X509* chain);
    TlsCert(TlsCert&& other) noexcept;
    TlsCert& operator=(TlsCert&& other) noexcept;
    TlsCert(const TlsCert&) = delete;
    TlsCert& operator=(const TlsCert&) = delete;
    ~TlsCert();

    // Throws TlsException when bio holds no certificate.
    void loadFromBio(BIO* bio, const char* passphrase);
    // One entry per certificate in pem, in order; other PEM items are skipped.
    // Throws TlsException.
    static std::list<TlsCert> loadChain(const std::string& pem);

    std::string pem() const;
    // The chain's PEM blocks concatenated; "" without a chain.
    std::string chainPem() const;
    // Borrowed pointers.
    X509* x509() const { return _cert; }
    stack_st_X509* chain() const { return _chain; }

    // Replaces the CA store with the concatenated DER certificates of data.
    // A bad certificate throws TlsException; those before it stay in the store.
    void initCA(const unsigned char* data, unsigned long length);
    // Verifies against the CA store with the chain as untrusted
    // intermediates. On failure err (may be null) receives OpenSSL's reason.
    bool isValid(std::string* err = nullptr, ValidationFlags flags = ValidationFlags(0)) const;
    // Verifies cert with chain as untrusted intermediates against cert's CA
    // store. False for a null cert or a cert without CA store.
    static bool validateChain(TlsCert* cert, const std::list<TlsCert>& chain);
    bool isKey(const TlsKey& key) const;

    bool hasExtension(int nid) const;
    // Raw DER of the extension value, owned by the certificate. A missing
    // extension throws TlsException.
    void getExtension(int nid, const unsigned char** data, int* length) const;
    // UTF8String (std::string) or INTEGER (integral types) extension value.
    // Throws TlsException.
    template <typename T>
    T getExtension(int nid) const;

    std::string getComment() const;
    // Validity bounds in UTC.
    Date notBefore() const;
    Date notAfter() const;
    bool hasOcsp() const;
    std::list<std::string> getSan() const;
    static std::list<std::string> getSan(const stack_st_GENERAL_NAME* names);
    std::string getSubjectName() const;
    std::string getIssuerName() const;
    static std::list<std::string> getName(X509_NAME* name, int nid);
    std::vector<unsigned char> getAuthKeyId() const;
    std::vector<unsigned char> getSerialVec() const;
    // Upper-case hex bytes separated by ':'.
    std::string getSerial() const;
    // NID of a newly registered object, 0 on failure. Process-wide.
    static int createNid(const char* oid, const char* shortName, const char* longName);

private:
    void clearCaches();

    X509_STORE* _store = nullptr;
    mutable std::string _comment;
    mutable std::string _subjectName;
    mutable std::string _issuerName;
    mutable Date _notBefore{static_cast<long*>(nullptr)};
    mutable Date _notAfter{static_cast<long*>(nullptr)};
    mutable std::list<std::string> _san;
    mutable std::string _serial;
    X509* _cert = nullptr;
    stack_st_X509* _chain = nullptr;
};

template <>
std::string TlsCert::getExtension<std::string>(int nid) const;
template <>
unsigned char TlsCert::getExtension<unsigned char>(int nid) const;
template <>
signed char TlsCert::getExtension<signed char>(int nid) const;
template <>
unsigned int TlsCert::getExtension<unsigned int>(int nid) const;
template <>
int TlsCert::getExtension<int>(int nid) const;
template <>
unsigned long TlsCert::getExtension<unsigned long>(int nid) const;
template <>
long TlsCert::getExtension<long>(int nid) const;
