#pragma once

#include <list>
#include <string>

typedef struct X509_name_st X509_NAME;
struct stack_st_X509_EXTENSION;

class TlsCert;
class TlsKey;

// Subject of a certificate for one key; makes a signing request (pem) or a
// self-signed server certificate (selfSign). The key must outlive the
// request. One thread at a time while it changes; selfSign and pem only read.
class TlsCertReq {
public:
    // An empty pem gives an empty request. Otherwise the subject and the
    // alternative names are taken from the PEM request, which must belong to
    // key. Throws TlsException.
    TlsCertReq(const TlsKey& key, const std::string& pem);
    ~TlsCertReq();
    TlsCertReq(const TlsCertReq&) = delete;
    TlsCertReq& operator=(const TlsCertReq&) = delete;

    // Also appends the name to the alternative names unless already there.
    void setCommonName(std::string v);
    void setEmail(std::string v) { _email = std::move(v); }
    void setOrganization(std::string v) { _organization = std::move(v); }
    void setOrganizationalUnit(std::string v) { _organizationalUnit = std::move(v); }
    void setLocality(std::string v) { _locality = std::move(v); }
    void setState(std::string v) { _state = std::move(v); }
    void setCountry(std::string v) { _country = std::move(v); }

    const std::string& getCommonName() const { return _commonName; }
    const std::string& getEmail() const { return _email; }
    const std::string& getOrganization() const { return _organization; }
    const std::string& getOrganizationalUnit() const { return _organizationalUnit; }
    const std::string& getLocality() const { return _locality; }
    const std::string& getState() const { return _state; }
    const std::string& getCountry() const { return _country; }

    void setComment(const std::string& comment) { _comment = comment; }
    void addSAN(const std::string& name) { _san.push_back(name); }
    const std::list<std::string>& getSAN() const { return _san; }

    // Non-critical extension with a UTF8String or INTEGER value. Throws
    // TlsException and leaves the request unchanged.
    template <typename T>
    void addExtension(int nid, T value);

    // Certificate valid from now for days, with a random serial. Throws TlsException.
    TlsCert selfSign(unsigned int days) const;
    // Signed PKCS #10 request as PEM. Throws TlsException.
    std::string pem() const;

    // Appends one entry unless value is empty; throws TlsException naming word.
    static void addName(X509_NAME* name, const char* word, int nid, const std::string& value);

private:
    void addExtensionText(int nid, const std::string& text);
    void addSubject(X509_NAME* name) const;

    const TlsKey& _key;
    std::list<std::string> _san;
    std::string _comment;
    std::string _commonName;
    std::string _email;
    std::string _organization;
    std::string _organizationalUnit;
    std::string _locality;
    std::string _state;
    std::string _country;
    stack_st_X509_EXTENSION* _extensions = nullptr;
};

template <>
void TlsCertReq::addExtension<std::string>(int nid, std::string value);
template <>
void TlsCertReq::addExtension<unsigned int>(int nid, unsigned int value);
template <>
void TlsCertReq::addExtension<int>(int nid, int value);
