#pragma once

#include <nlohmann/json_fwd.hpp>

class QvLua;
struct hostinfo_iface;
struct hostinfo_cpu_id;

// The host facts the agent sends as "SYSINFO" after each authentication:
// kernel, distribution, system configuration and the detected server
// software from the Lua scripts, then host name, interfaces and CPU from the
// host-information library.
//
// `lua` must have run the main script. A Lua error in one of the script
// calls is logged, the named mutexes the state holds are forced open and the
// next fact is gathered; the fact keeps "?" (sysname, sysrelease, sysconfig,
// sysconfig.web) or stays absent. A script that breaks its contract (a
// missing QV.distribution or QVS.web table, a name that is not a string, a
// detection entry that is not a table, a value JSON cannot hold) makes the
// exception of the Lua or JSON layer leave the function.
//
// Threads: runs on the thread that owns `lua`; shares nothing else but the
// shared table QVS, which locks itself.
nlohmann::json collectHostInfo(QvLua& lua);

// Puts every detected server's configuration file under "config" (an entry
// that has "config" stays as it is, else "configfile" moves there); for
// POP/IMAP a null "disable_cram" is dropped as well. A value that is not an
// object throws the JSON library's type error.
void hostFactsNormalise(nlohmann::json& result, bool popImap = false);

// The "interfaces" value of a list from hostinfo_interfaces: one member per
// interface that is up and not a loopback (an interface whose flags are
// unknown counts), null when none is left. Loopback and link-local IPv6
// addresses are left out.
nlohmann::json hostFactsInterfaces(const hostinfo_iface* list);

// Adds "cpu_vendor", "cpu_model", "cpu_cores", "cpu_threads" and
// "cpu_cache" to `facts`, each when the record knows its figures.
void hostFactsCpu(const hostinfo_cpu_id& id, nlohmann::json& facts);
