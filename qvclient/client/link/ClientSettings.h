#pragma once

#include "Util/Configuration.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The agent's configuration keys, read by the supervisor and the worker
// alike; in the program's namespace, beside its command line.
namespace ClientMain {

// The configuration keys and their defaults.
const std::vector<Configuration::cfgItems>& configItems();
// The keys that hold a number of bytes (1 to 4294967295, in decimal).
const std::vector<const char*>& byteSettingKeys();
// The value of such a key; nullopt when it is no such number.
std::optional<size_t> byteSetting(const std::string& value);

// The key's path made absolute against base_path; ConfigError when its
// directory does not exist.
std::string configuredPath(const char* key);
// The path of the private socket (`qvcp_private`, which must be "socket:"
// and a path) made absolute against base_path.
std::string privateSocketPath();
// The values a start depends on beyond those every request checks: paths,
// modes, listeners and that the TLS files are there. Throws ConfigError
// naming the key, the value and the reason.
void checkStartSettings();

}  // namespace ClientMain
