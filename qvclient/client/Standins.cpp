#include "client/Standins.h"

#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"

#include <cstdio>

namespace ClientStandin {

JobQueue::JobQueue(EventLoop&, unsigned, unsigned, unsigned) {}

void JobQueue::push(QvcpRequest& request) {
    QvcpRouter::execJobqueue(request);
}

void JobQueue::push(json&& job) {
    QV_LOG(Log::DEBUG, Log::Category::Default, "job queue not built yet, dropping job: " + job.dump());
}

void JobQueue::run() {}
void JobQueue::stop() {}

void collectHostInfo(json& info, void*) {
    info = json::object();
}

Systemd::Systemd(EventLoop&) {}
void loadJournalLibrary() {}
void unloadJournalLibrary() {}
void processRegistryInit(EventLoop&) {}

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
