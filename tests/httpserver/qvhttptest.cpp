// An HTTP server embedded the way a program of the system would embed it:
// plain and TLS listeners, a worker pool as job queue, inline and queued
// routes, an access log; settings from the command line ("--name=value").
#include "HttpTestServer.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    try {
        return httpserver::run(httpserver::parseArguments(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const std::exception& e) {
        fprintf(stderr, "qvhttptest: %s\n", e.what());
        return 1;
    }
}
