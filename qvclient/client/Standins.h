#pragma once

// TEMPORARY: small stand-ins for services the worker calls whose own code has
// not landed on this branch yet. Each goes away when the real one is merged;
// the call sites in ClientChild keep the real names' order and arguments.

#include "Util/Json.h"

#include <string>

class EventLoop;
class TlsContext;

namespace ClientStandin {

// Live-statistics subscriptions.
void clearLiveSubscriptions();

}  // namespace ClientStandin
