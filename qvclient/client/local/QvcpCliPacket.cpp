#include "client/local/QvcpCliPacket.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Request.h"
#include "Util/Util.h"

#include <stdexcept>

QvcpCliPacket::QvcpCliPacket(const std::string& name, const Request& request) : QvcpPacket("cli." + name, 1) {
    const QvcpRequest& local = dynamic_cast<const QvcpRequest&>(request);
    _uid = local.getPeerUid();
    _gid = local.getPeerGid();
    _pid = local.getPeerPid();
    _lang = local.getLanguage();
    _taskId = local.getTaskId();
    _final = true;
    _format = JSON;
}

void QvcpCliPacket::setParam(const std::string& name, const std::string& value) {
    // These carry the caller's identity; a parameter must not override it.
    if (name == "username" || name == "groupname" || name == "pid" || name == "lang" || name == "data")
        throw std::invalid_argument("the given name is not allowed");
    _params[name] = value;
}

json QvcpCliPacket::wireData() const {
    json out = json::object();
    for (const auto& [name, value] : _params) out[name] = value;
    // Names are looked up now, so a renamed account shows its current name.
    out["username"] = Util::getpwuid(_uid);
    out["groupname"] = Util::getgrgid(_gid);
    out["pid"] = _pid;
    out["lang"] = _lang;
    out["data"] = _cliData;
    return out;
}

void QvcpCliPacket::serialize(ChunkQueue& out) const {
    // A copy carries the fresh data bytes, so serialising stays const and a
    // failed lookup leaves nothing half-written.
    QvcpPacket wire(_cmd, wireData(), _version);
    wire.setFinal(_final);
    wire.setStream(_stream);
    wire.setResponse(_response);
    wire.setTaskId(_taskId);
    wire.setFormat(_format);
    wire.setCompressed(_compressed);
    wire.serialize(out);
}
