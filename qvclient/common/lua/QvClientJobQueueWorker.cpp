/*
 * Runs queued jobs against the Lua state that each worker owns. QVCP requests go straight on to
 * the router, while JSON jobs are checked, their dotted function name is turned into a path of Lua
 * keys, and the function is called. Native handlers running inside such a job reach the same state
 * through workerLua().
 */
#include "common/lua/QvClientJobQueueWorker.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Configuration.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "common/lua/QvLua.h"

#include <stdexcept>
#include <string>
#include <vector>

QvClientJobQueueWorker::QvClientJobQueueWorker()
    : _lua(std::make_unique<QvLua>((*cfg)["library_path"] + "/lua/quelvane.lua")) {}

// Defined here because the header only forward-declares QvLua, and unique_ptr needs the complete
// type to delete it.
QvClientJobQueueWorker::~QvClientJobQueueWorker() = default;

QvClientJobQueueWorker* QvClientJobQueueWorker::current() noexcept {
    return static_cast<QvClientJobQueueWorker*>(WorkerBase::current());
}

void QvClientJobQueueWorker::execJobqueue(QvcpRequest* request) {
    QvcpRouter::execJobqueue(*request);
}

void QvClientJobQueueWorker::handleJson(const json& job) {
    auto command = job.is_object() ? job.find("command") : job.end();
    // is_object() is tested first, so command is only compared or read when it came from find().
    if (!job.is_object() || command == job.end() || !command->is_string()) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "handler json malformed no 'command' found!");
        return;
    }
    const std::string& name = command->get_ref<const std::string&>();
    if (name != "execLua") {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Unknown handler command: " + name);
        return;
    }
    auto function = job.find("function");
    if (function == job.end() || !function->is_string())
        throw std::runtime_error("function name missing for execLua");
    const std::string& fullName = function->get_ref<const std::string&>();
    auto parts = StringUtil::split<std::vector<std::string>>(fullName, ".", true, false);
    // Nothing left to call: refused like a malformed job instead of asking
    // Lua for a global without a name.
    if (parts.empty()) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "handler json malformed no function name: '" + fullName + "'");
        return;
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Executing lua function: " + fullName);
    try {
        QvLua::Ref ref(*_lua, parts[0]);
        // "a.b.c" becomes global a with keys b and c; this only extends the path, and Lua is first
        // consulted in call().
        for (size_t i = 1; i < parts.size(); i++) ref = ref[parts[i]];
        ref.call();
    } catch (const QvLua::exception& e) {
        // Only Lua failures end here; other exceptions pass on to the caller of handleJson().
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to execute lua function: " + fullName);
        if (!e.traceback.empty())
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "LUA Stacktrace: " + e.traceback);
    }
}

QvLua& workerLua() {
    QvClientJobQueueWorker* worker = QvClientJobQueueWorker::current();
    if (!worker || !worker->lua()) throw std::logic_error("Lua command outside a job-queue worker");
    return *worker->lua();
}
