#pragma once

#include "Socket/Qvcp/QvcpPacket.h"
#include "Util/Json.h"

#include <cstdint>
#include <map>
#include <string>

class ChunkQueue;
class Request;

// A command of the local command-line client forwarded to the panel server as
// "cli.<name>". Its JSON data names the asking local user: the peer's uid,
// gid, pid and language are kept as numbers and turned into names at every
// serialisation, around the command's own data and any further string members.
//
// Built, filled and sent on one thread (the handler's); not shared.
class QvcpCliPacket : public QvcpPacket {
public:
    // request must be a QvcpRequest (std::bad_cast otherwise); the task id,
    // the peer's identity and the language are taken from it.
    QvcpCliPacket(const std::string& name, const Request& request);

    void setData(const json& data) { _cliData = data; }
    // Throws std::invalid_argument "the given name is not allowed" for
    // "username", "groupname", "pid", "lang" and "data", changing nothing.
    void setParam(const std::string& name, const std::string& value);

    // The JSON data written at serialisation: params, then the identity.
    // Throws the account lookup's error ("user not found", "group not
    // found", ...); nothing is written then.
    json wireData() const;

    // Writes the packet with wireData() as its data; throws as wireData().
    void serialize(ChunkQueue& out) const override;

private:
    json _cliData;
    uint32_t _uid;
    uint32_t _gid;
    int32_t _pid;
    std::string _lang;
    std::map<std::string, std::string> _params;
};
