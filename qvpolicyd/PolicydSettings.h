#pragma once

#include <array>
#include <string>
#include <vector>

// The policy daemon's configuration values checked before anything is
// opened, and the driver options the limits database is opened with.
namespace PolicydSettings {

// The account the worker runs as and opens the database as: a missing one
// is a refused start (71), as when the switch to it fails. Throws
// ConfigError naming the key, the value and the reason.
void checkAccount();

// Every other value a start depends on (dump: the database's). Throws
// ConfigError naming the key, the value and the reason.
void check(bool start);

// local_submit_map (when set): an absolute path whose directories only root
// and the configured user can change. Throws ConfigError.
void checkSubmitMap();

// Seconds the start waits for the agent to give its socket directory its
// group (at boot, before the agent has made its socket), rather than take
// the directory as it was made for another group.
constexpr int AGENT_GROUP_WAIT_SECONDS = 60;

// Seconds a MariaDB statement of the daemon waits for a lock: the worker's
// loop serves every client, so a database fault must cost a temporary
// answer, not a stall. MariaDB counts these waits in seconds.
constexpr int MARIADB_WAIT_SECONDS = 1;
// Seconds the daemon waits for the server's answer. Clearly above the lock
// wait, so a held lock ends in the server's own error on a connection that
// stays, and never in a lost connection whose write may have run.
constexpr int MARIADB_READ_TIMEOUT_SECONDS = 3;

// The addresses of postfix_hosts (comma- or blank-separated numeric IPv4
// or IPv6 addresses), each as 16 bytes (IPv4 mapped into IPv6). Throws
// ConfigError naming the first that is no address.
std::vector<std::array<unsigned char, 16>> postfixHosts();
// The same form of a peer's address as inet_ntop writes it; false for none.
bool addressBytes(const std::string& text, std::array<unsigned char, 16>& bytes);

// The options for the configured driver: SQLite takes "create" (with
// create); MariaDB takes the configured db_options and the short waits.
std::string driverOptions(bool create);

}  // namespace PolicydSettings
