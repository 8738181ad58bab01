#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

// The momentary load of the host as one JSON object: "ts", the aggregate CPU
// counters, "load", memory and swap, and the traffic of the interfaces that
// carry real traffic ("net", null when there is none). Figures the kernel
// does not give are left out; nothing fails.
//
// Threads: any; each call opens and closes its own host-information handle
// and keeps nothing.
nlohmann::json sampleResources();

// The process-wide host-information handle behind hostFqdn. Created on first
// use, released by freeHostInfoHandle at program end; all three belong to one
// thread (no lock).
void initHostInfoHandle();
// The fully qualified host name; "" when it cannot be had.
std::string hostFqdn();
void freeHostInfoHandle();
