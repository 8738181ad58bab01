#include "client/Standins.h"

#include "Util/Log.h"

namespace ClientStandin {

void setPhpCli(const std::string& path) {
    seen().phpCli = path;
}

Seen& seen() {
    static Seen s;
    return s;
}

}  // namespace ClientStandin
