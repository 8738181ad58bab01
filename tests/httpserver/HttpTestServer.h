#pragma once

#include <string>
#include <vector>

namespace httpserver {

// What the embedding program is told on its command line.
struct Settings {
    std::string host = "127.0.0.1";
    std::string port = "0";
    std::string tlsPort;  // empty: no TLS listener
    std::string tlsCert, tlsKey;
    std::string accessLog;
    std::string serverSoftware;
    std::string canonicalHost, canonicalRedirect;
    std::string proxyFrom, proxyHeader;
    std::string staticDir;  // served under /static/
    std::string cdbDir;     // <resource>.cdb files served under /res/<resource>/
    int workers = 2;
    int maxPerIp = 40;
    int keepaliveTimeout = 5;
    int writeTimeout = 0;  // seconds; 0 keeps the socket's own
    unsigned long hsts = 0;
    unsigned long long wsMaxMessage = 1048576;
};

// Parses "--name=value" arguments; throws std::invalid_argument naming a bad
// one.
Settings parseArguments(const std::vector<std::string>& args);

// Serves until SIGTERM or SIGINT. Prints "listening http=<port>" (and
// " https=<port>") on standard output once both listeners accept.
int run(const Settings& settings);

}  // namespace httpserver
