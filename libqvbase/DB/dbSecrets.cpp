#include "DB/dbSecrets.h"

#include <cstring>

namespace DB {

namespace {
thread_local const char* const* activeSecrets = nullptr;
}

std::string maskSecrets(const char* text, const char* const* secrets) {
    std::string out = text ? text : "";
    if (!secrets) return out;
    for (const char* const* s = secrets; *s; ++s) {
        size_t n = std::strlen(*s);
        if (n == 0) continue;
        for (size_t at = out.find(*s); at != std::string::npos; at = out.find(*s, at + 3))
            out.replace(at, n, "***");
    }
    return out;
}

std::string shownSql(const DB_STMT* stmt) {
    if (!stmt || !stmt->sql) return "(NULL)";
    return maskSecrets(stmt->sql, stmt->secrets);
}

SecretScope::SecretScope(const char* const* secrets) : _previous(activeSecrets) {
    if (secrets) activeSecrets = secrets;
}

SecretScope::~SecretScope() {
    activeSecrets = _previous;
}

const char* const* SecretScope::current() {
    return activeSecrets;
}

}  // namespace DB
