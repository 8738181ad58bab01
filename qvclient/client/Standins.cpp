#include "client/Standins.h"

#include "Util/Log.h"

#include <cstdio>

namespace ClientStandin {

void setPhpCli(const std::string& path) {
    seen().phpCli = path;
}

void closeDatabaseConnections() {}
void clearLiveSubscriptions() {}

json buildAppInfo(const std::string& process) {
    return json{{"process", process}};
}

// Reported as a failure, so that nobody takes the missing report for a
// healthy host.
bool runDiagnostics(const json&) {
    std::printf("Diagnostics are not available in this build.\n");
    return false;
}

Seen& seen() {
    static Seen s;
    return s;
}

}  // namespace ClientStandin
