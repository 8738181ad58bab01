#pragma once

// Masking of the secrets a passthrough statement holds. Internal to the
// database layer.

#include "DB/db.h"

#include <string>

namespace DB {

// text with every secret of the list (ending with none; none: no list)
// replaced by "***".
std::string maskSecrets(const char* text, const char* const* secrets);

// The statement's driver text as it may be shown: secrets masked, "(NULL)"
// for none.
std::string shownSql(const DB_STMT* stmt);

// While it lives, the calling thread's db_error_printf and
// db_error_printf_append mask these secrets before they cut or store a text.
class SecretScope {
public:
    explicit SecretScope(const char* const* secrets);
    ~SecretScope();
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

    static const char* const* current();

private:
    const char* const* _previous;
};

}  // namespace DB
