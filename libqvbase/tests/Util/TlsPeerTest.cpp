// Keys, certificates and requests checked against the openssl command.
#include "Util/Date.h"
#include "Util/TlsCert.h"
#include "Util/TlsCertReq.h"
#include "Util/TlsException.h"
#include "Util/TlsKey.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TlsPeerTest : public ::testing::Test {
protected:
    void SetUp() override { QV_REQUIRE_PROGRAM("openssl"); }

    // Runs openssl in the temp dir; fails the test on a non-zero exit.
    std::string openssl(std::vector<std::string> args, bool mustSucceed = true) {
        args.insert(args.begin(), "openssl");
        return runIn(args, mustSucceed);
    }
    std::string runIn(std::vector<std::string> args, bool mustSucceed = true) {
        std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = qvtest::run(argv);
        lastExit = r.exitCode;
        if (mustSucceed) {
            EXPECT_EQ(r.exitCode, 0) << args[1] << ": " << r.err;
        }
        return r.out + r.err;
    }
    int lastExit = -1;
    qvtest::TempDir dir;
};

std::vector<unsigned char> bytes(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

}  // namespace

TEST_F(TlsPeerTest, GeneratedKeysPassTheKeyCheck) {
    for (const char* name :
         {"rsa-1024", "rsa-2048", "rsa-4096", "ec-prime256v1", "ec-secp384r1", "ec-secp521r1"}) {
        auto k = TlsKey::generate(name);
        std::string file = dir.write(std::string(name) + ".pem", k->pem());
        std::string out = openssl({"pkey", "-check", "-noout", "-in", file});
        EXPECT_NE(out.find("Key is valid"), std::string::npos) << name << ": " << out;
    }
}

TEST_F(TlsPeerTest, LoadsEncryptedKeysOnlyWithThePassphrase) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256", "-pass",
             "pass:secret", "-out", "pkcs8.pem"});
    openssl({"genrsa", "-traditional", "-aes128", "-passout", "pass:secret", "-out", "trad.pem", "1024"});
    // A certificate in front of the key is skipped.
    openssl(
        {"req", "-x509", "-key", "pkcs8.pem", "-passin", "pass:secret", "-subj", "/CN=x", "-out", "c.pem"});
    std::string combined = dir.write(
        "combined.pem", qvtest::readFile(dir.file("c.pem")) + qvtest::readFile(dir.file("trad.pem")));

    for (std::string file : {dir.file("pkcs8.pem"), dir.file("trad.pem"), combined}) {
        auto k = TlsKey::loadFile(file.c_str(), "secret");
        EXPECT_EQ(k->getType(), file == dir.file("pkcs8.pem") ? TlsKey::TYPE_EC : TlsKey::TYPE_RSA);
        for (const char* pass : {"wrong", static_cast<const char*>(nullptr)}) {
            try {
                TlsKey::loadFile(file.c_str(), pass);
                ADD_FAILURE() << file << " loaded with " << (pass ? pass : "no passphrase");
            } catch (const TlsException& e) {
                EXPECT_EQ(std::string(e.what()).rfind(file + ": key import failed", 0), 0u) << e.what();
            }
        }
    }
    std::string text = qvtest::readFile(dir.file("pkcs8.pem"));
    EXPECT_EQ(TlsKey::loadString(text.data(), text.size(), "secret")->getType(), TlsKey::TYPE_EC);
    EXPECT_THROW(TlsKey::loadString(text.data(), text.size(), "nope"), TlsException);
}

TEST_F(TlsPeerTest, RequestsAndSelfSignedCertificatesSatisfyOpenssl) {
    auto k = TlsKey::generate("rsa-2048");
    TlsCertReq r(*k, "");
    r.setCommonName("www.example.org");
    r.addSAN("example.org");
    r.setOrganization("Example Org");
    r.setCountry("DE");
    r.setComment("hello");

    std::string csr = dir.write("r.csr", r.pem());
    std::string out = openssl({"req", "-verify", "-noout", "-text", "-in", csr});
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("C = DE"), std::string::npos) << out;
    EXPECT_NE(out.find("DNS:www.example.org, DNS:example.org"), std::string::npos) << out;

    std::string crt = dir.write("c.pem", r.selfSign(10).pem());
    EXPECT_EQ(openssl({"verify", "-CAfile", crt, crt}), crt + ": OK\n");
    std::string text = openssl({"x509", "-noout", "-text", "-in", crt});
    size_t pos = 0;
    for (const char* ext :
         {"X509v3 Subject Alternative Name:", "X509v3 Basic Constraints:", "X509v3 Key Usage: critical",
          "Digital Signature, Key Encipherment",
          "X509v3 Extended Key Usage:", "TLS Web Server Authentication", "X509v3 Subject Key Identifier:",
          "X509v3 Authority Key Identifier:", "DirName:", "serial:", "Netscape Comment:", "hello"}) {
        size_t at = text.find(ext, pos);
        ASSERT_NE(at, std::string::npos) << ext << " missing or out of order in\n" << text;
        pos = at;
    }
}

TEST_F(TlsPeerTest, ReadsRequestsMadeByOpenssl) {
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "k.pem", "-subj", "/CN=a.example/OU=A/OU=B/C=FR", "-addext",
             "subjectAltName=DNS:a.example,IP:192.0.2.9,email:m@a.example", "-out", "r.csr"});
    auto k = TlsKey::loadFile(dir.file("k.pem").c_str(), nullptr);
    TlsCertReq r(*k, qvtest::readFile(dir.file("r.csr")));
    EXPECT_EQ(r.getCommonName(), "a.example");
    EXPECT_EQ(r.getOrganizationalUnit(), "A B");
    EXPECT_EQ(r.getCountry(), "FR");
    EXPECT_EQ(r.getSAN(), (std::list<std::string>{"a.example", "192.0.2.9", "m@a.example"}));
    // written back as DNS names and one unit entry
    std::string out = openssl({"req", "-noout", "-text", "-in", dir.write("back.csr", r.pem())});
    EXPECT_NE(out.find("OU = A B"), std::string::npos) << out;
    EXPECT_NE(out.find("DNS:a.example, DNS:192.0.2.9, DNS:m@a.example"), std::string::npos) << out;
}

TEST_F(TlsPeerTest, VerificationAgreesWithOpensslVerify) {
    QV_REQUIRE_PROGRAM("faketime");
    auto newKey = [&](const std::string& name) {
        openssl(
            {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"});
    };
    for (const char* n : {"root", "inter", "leaf", "other"}) newKey(n);
    dir.write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    dir.write("leaf.ext", "subjectAltName=DNS:leaf.example,IP:192.0.2.1,IP:2001:db8::1,email:x@y.example\n");
    openssl({"req", "-x509", "-key", "root.key", "-subj", "/CN=root", "-days", "30", "-out", "root.pem"});
    openssl({"req", "-x509", "-key", "other.key", "-subj", "/CN=other", "-days", "30", "-out", "other.pem"});
    openssl({"req", "-new", "-key", "inter.key", "-subj", "/CN=inter", "-out", "inter.csr"});
    openssl({"x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
             "-days", "30", "-extfile", "ca.ext", "-out", "inter.pem"});
    openssl({"req", "-new", "-key", "leaf.key", "-subj", "/CN=leaf", "-out", "leaf.csr"});
    openssl({"x509", "-req", "-in", "leaf.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-set_serial",
             "0x00ff01", "-days", "30", "-extfile", "leaf.ext", "-out", "leaf.pem"});
    runIn({"faketime", "2020-01-01 00:00:00", "openssl", "x509", "-req", "-in", "leaf.csr", "-CA",
           "inter.pem", "-CAkey", "inter.key", "-set_serial", "7", "-days", "30", "-out", "old.pem"});
    openssl({"x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der"});
    openssl({"x509", "-in", "other.pem", "-outform", "DER", "-out", "other.der"});
    std::string interPem = qvtest::readFile(dir.file("inter.pem"));

    struct Case {
        const char* leaf;
        const char* ca;
    } cases[] = {{"leaf", "root"}, {"old", "root"}, {"leaf", "other"}, {"inter", "root"}};
    for (const auto& c : cases) {
        std::string leafFile = std::string(c.leaf) + ".pem";
        openssl({"verify", "-CAfile", std::string(c.ca) + ".pem", "-untrusted", "inter.pem", leafFile},
                false);
        bool opensslOk = lastExit == 0;
        std::string both = qvtest::readFile(dir.file(leafFile)) + interPem;
        TlsCert cert(both.c_str(), nullptr);
        auto der = bytes(qvtest::readFile(dir.file(std::string(c.ca) + ".der")));
        cert.initCA(der.data(), der.size());
        std::string err;
        EXPECT_EQ(cert.isValid(&err), opensslOk) << c.leaf << " under " << c.ca << ": " << err;
        std::list<TlsCert> chain = TlsCert::loadChain(interPem);
        TlsCert alone(qvtest::readFile(dir.file(leafFile)).c_str(), nullptr);
        alone.initCA(der.data(), der.size());
        EXPECT_EQ(TlsCert::validateChain(&alone, chain), opensslOk) << c.leaf << " under " << c.ca;
    }

    // Validity as openssl reads it (the faked clock runs, so no fixed times).
    TlsCert old(dir.file("old.pem").c_str());
    std::string dates = openssl({"x509", "-noout", "-dates", "-dateopt", "iso_8601", "-in", "old.pem"});
    auto sqlDate = [](const Date& d) {
        char buf[32];
        d.format(buf, sizeof buf, Date::FMT_SQL);
        return std::string(buf);
    };
    EXPECT_EQ(dates,
              "notBefore=" + sqlDate(old.notBefore()) + "Z\nnotAfter=" + sqlDate(old.notAfter()) + "Z\n");
    EXPECT_EQ(old.notBefore().toIso8601Date().substr(0, 7), "2020-01");

    // Names and serial as openssl prints them.
    TlsCert leaf(dir.file("leaf.pem").c_str());
    std::string shown = openssl({"x509", "-noout", "-ext", "subjectAltName", "-serial", "-in", "leaf.pem"});
    EXPECT_NE(shown.find("serial=FF01\n"), std::string::npos) << shown;
    EXPECT_EQ(leaf.getSerial(), "FF:01");
    std::list<std::string> fromOpenssl;
    std::string line = shown.substr(shown.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, ',')) {
        item = item.substr(item.find_first_not_of(' '));
        std::string value = item.substr(item.find(':') + 1);
        if (item.rfind("IP Address:", 0) == 0) {
            // openssl spells IPv6 out in full; compare the addresses, not the text
            unsigned char buf[16];
            char text[46];
            int af = value.find(':') == std::string::npos ? AF_INET : AF_INET6;
            ASSERT_EQ(inet_pton(af, value.c_str(), buf), 1) << value;
            value = inet_ntop(af, buf, text, sizeof text);
        }
        fromOpenssl.push_back(value);
    }
    EXPECT_EQ(leaf.getSan(), fromOpenssl);
    EXPECT_EQ(fromOpenssl.size(), 4u);
}
