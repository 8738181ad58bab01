/*
 * Supplies clearLiveSubscriptions() with an empty body: calling it changes nothing.
 */
#include "client/Standins.h"

#include "Util/Log.h"

namespace ClientStandin {

void clearLiveSubscriptions() {}

}  // namespace ClientStandin
