#include "client/Standins.h"

#include "Util/Log.h"

#include <cstdio>

namespace ClientStandin {


void transferInit(EventLoop&, TlsContext* ctx, const std::string& address) {
    seen().transferAddress = address;
    seen().transferTls = ctx != nullptr;
}

void transferDestroyAll() {}

void setPhpCli(const std::string& path) {
    seen().phpCli = path;
}

void closeDatabaseConnections() {}
void clearLiveSubscriptions() {}

json buildAppInfo(const std::string& process) {
    return json{{"process", process}};
}

bool runDiagnostics(const json&) {
    std::printf("Diagnostics are not available in this build.\n");
    return true;
}

void freeHostInfoHandle() {}

Seen& seen() {
    static Seen s;
    return s;
}

}  // namespace ClientStandin
