#pragma once

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sockettest {

// A test CA with server and client certificates (and "panel", for
// server.test as a TLS client), and a second CA that signed
// none of them. Made once per test program with the openssl command.
struct Pki {
    qvtest::TempDir dir;
    bool ok = true;
    std::string err;

    std::string path(const std::string& name) const { return dir.file(name); }
    std::string der(const std::string& name) const { return qvtest::readFile(dir.file(name)); }

    Pki() {
        auto ssl = [&](std::vector<std::string> args) {
            if (!ok) return;
            args.insert(args.begin(), "openssl");
            auto r = qvtest::run(args);
            if (r.exitCode != 0) {
                ok = false;
                err = r.err;
            }
        };
        auto ca = [&](const std::string& name, const std::string& cn) {
            ssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 path(name + ".key"), "-out", path(name + ".pem"), "-subj", "/CN=" + cn, "-days", "2"});
            ssl({"x509", "-in", path(name + ".pem"), "-outform", "DER", "-out", path(name + ".der")});
        };
        auto leaf = [&](const std::string& name, const std::string& cn, const std::string& ext) {
            dir.write(name + ".ext", ext);
            ssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + cn});
            ssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile",
                 path(name + ".ext")});
        };
        ca("ca", "QV Test CA");
        ca("foreign", "QV Foreign CA");
        leaf("server", "server.test", "subjectAltName=DNS:server.test\nextendedKeyUsage=serverAuth\n");
        leaf("client", "client.test", "extendedKeyUsage=clientAuth\n");
        // The panel server's certificate as it presents it in the TLS client
        // role: the server's name, for client authentication.
        leaf("panel", "server.test", "subjectAltName=DNS:server.test\nextendedKeyUsage=clientAuth\n");
    }

    static const Pki& get() {
        static Pki pki;
        return pki;
    }
};

}  // namespace sockettest
