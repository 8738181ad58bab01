#include "Socket/Qvcp/Qvcp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

namespace Qvcp {

namespace {

bool secretName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"password", "passwd", "secret", "key", "token"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

json redactSecrets(const json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = secretName(it.key()) ? json("***") : redactSecrets(it.value());
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& v : value) out.push_back(redactSecrets(v));
        return out;
    }
    return value;
}

uint32_t randomTaskId() {
    uint32_t id = 0;
    while (id == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
            std::random_device rd("default");
            id = rd();
        }
    }
    return id;
}

}  // namespace Qvcp
