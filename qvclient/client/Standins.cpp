#include "client/Standins.h"

#include "Util/Log.h"

namespace ClientStandin {

void closeDatabaseConnections() {}
void clearLiveSubscriptions() {}

}  // namespace ClientStandin
