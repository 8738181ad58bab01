#include "client/link/ClientSettings.h"

namespace ClientMain {

const std::vector<Configuration::cfgItems>& configItems() {
    static const std::vector<Configuration::cfgItems> items = {
        {"base_path", "", 1, false},
        {"pid_file", "/run/quelvane/qvclient.pid", 1, false},
        {"log_file", "/var/log/quelvane/qvclient.log", 1, false},
        {"log_level", "info", 1, false},
        {"resource_path", "/usr/share/quelvane", 1, false},
        {"library_path", "/usr/lib/quelvane", 1, false},
        {"libexec_path", "/usr/lib/quelvane", 1, false},
        {"user", "quelvane", 1, false},
        {"group", "quelvane", 1, false},
        {"terminal", "all", 1, false},
        {"qvcp_local", "socket:/run/quelvane/quelvane.sock", 1, true},
        {"qvcp_local_mode", "0666", 1, false},
        // Largest packet part a local connection may send once authenticated.
        {"qvcp_local_max_packet", "16777216", 1, false},
        // Largest packet part the panel server may send; past it the link is
        // closed and made again. Bulk data travels on data connections, so
        // commands stay far below this.
        {"qvcp_server_max_packet", "67108864", 1, false},
        // Bytes of packets held while the server link is down or not yet
        // authenticated; past it packets are refused, not held.
        {"qvcp_server_max_held", "16777216", 1, false},
        // Largest authorized_keys file the SSH key commands read or extend.
        {"ssh_key_file_max_size", "4194304", 1, false},
        {"host_id", "", 1, false},
        {"server", "", 1, false},
        // The host's certificate and key, and the CAs the server's
        // certificate must verify against.
        {"ssl_cert", "/etc/quelvane/qvclient.crt", 1, false},
        {"ssl_key", "/etc/quelvane/qvclient.key", 1, false},
        {"ssl_ca", "/etc/quelvane/qvcp-ca.pem", 1, false},
    };
    return items;
}

const std::vector<const char*>& byteSettingKeys() {
    static const std::vector<const char*> keys = {"qvcp_local_max_packet", "qvcp_server_max_packet",
                                                  "qvcp_server_max_held"};
    return keys;
}

std::optional<size_t> byteSetting(const std::string& value) {
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long n = std::stoull(value);
    if (n == 0 || n > 0xFFFFFFFFull) return std::nullopt;
    return size_t(n);
}

}  // namespace ClientMain
