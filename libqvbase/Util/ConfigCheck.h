#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

// A configuration value a daemon cannot start with: its key, its value (or
// the path it names) and why. Start-up answers it with Cli::ExitConfig (64),
// a status the units do not restart on, before it reports success.
class ConfigError : public std::runtime_error {
public:
    // what(): "<key> = '<value>': <reason>", the value escaped for the log.
    ConfigError(const std::string& key, const std::string& value, const std::string& reason);
};

// Checks of single configuration values; each throws ConfigError naming the
// key and the value. The value is read from the global configuration (cfg).
namespace ConfigCheck {

// An octal file mode from 0 to 0777.
mode_t fileMode(const char* key);
// A decimal TCP port from 1 to 65535.
uint16_t port(const char* key);
// One of the allowed words, exactly.
void oneOf(const char* key, std::initializer_list<const char*> allowed);
// An account or group the system knows; an empty value passes when
// allowEmpty.
void user(const char* key, bool allowEmpty = false);
void group(const char* key, bool allowEmpty = true);
// path (named by key's value) lies in a directory that exists.
void parentDirectory(const char* key, const std::string& path);
// The value names an existing directory; an empty value passes when
// allowEmpty.
void directory(const char* key, bool allowEmpty = false);
// path (named by key's value) is a regular file this process can read.
void readableFile(const char* key, const std::string& path);
// A path for a UNIX socket file: short enough for an address, and in an
// existing directory.
void socketPath(const char* key, const std::string& path);
// What makes path unfit for root to act on, empty when nothing: it must
// exist, belong to root and be writable by no other account (nor readable by
// one, when secret), as what root reads from it runs as root or proves who
// the host is.
std::string rootOnlyProblem(const std::string& path, bool secret = false);
// path (named by key's value) passes rootOnlyProblem.
void rootOnly(const char* key, const std::string& path, bool secret = false);
// A host and port a TCP listener can bind (the host "*" is every address).
// Only answers that will not change (an unknown name) count as errors.
void listenAddress(const char* hostKey, const char* portKey);

}  // namespace ConfigCheck
