#include "client/CommandOwner.h"

#include "Socket/Qvcp/QvcpRequest.h"

#include <string>

JobOwner CommandOwner::ofPanelCommand(QvcpRequest& request) {
    if (request.getFormat() != QvcpPacket::JSON || request.getData().empty() ||
        request.getData().size() > MAX_PARSED)
        return {};
    const json* data = nullptr;
    try {
        // Kept in the request: the handler does not parse it again.
        data = &static_cast<const QvcpRequest&>(request).getDataJson();
    } catch (const std::exception&) {
        // Its handler reports it.
        return {};
    }
    if (!data->is_object()) return {};
    for (const char* field : {"username", "user", "account", "login"}) {
        auto it = data->find(field);
        if (it == data->end() || !it->is_string()) continue;
        const std::string& account = it->get_ref<const std::string&>();
        if (request.getCmd().rfind("QV.ssh.key.", 0) == 0) return JobOwner{"ssh-keys:" + account, 1};
        return JobOwner{"account:" + account, 0};
    }
    return {};
}

JobOwner CommandOwner::ofLocalRequest(const QvcpRequest& request) {
    try {
        return JobOwner{"uid:" + std::to_string(request.getPeerUid()), 0};
    } catch (const std::exception&) {
        return {};
    }
}
