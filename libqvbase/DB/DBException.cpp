/*
 * Stores an error message and optional SQL so that either can be reported as absent, and throws
 * the exception with its cause attached when one is being handled.
 */
#include "DB/DBException.h"

#include <exception>

namespace DB {

DBException::DBException(const std::string& message) : std::runtime_error(message), _hasMessage(true) {}

DBException::DBException(const std::string& message, const std::string& sql)
    : std::runtime_error(message), _hasMessage(true), _sql(std::make_shared<const std::string>(sql)) {}

// std::runtime_error cannot take a null message, so it gets "" and _hasMessage remembers the
// difference for what().
DBException::DBException(const char* message, const char* sql)
    : std::runtime_error(message ? message : ""), _hasMessage(message != nullptr) {
    if (sql) _sql = std::make_shared<const std::string>(sql);
}

const char* DBException::what() const noexcept {
    return _hasMessage ? std::runtime_error::what() : nullptr;
}

const char* DBException::sql() const noexcept {
    return _sql ? _sql->c_str() : nullptr;
}

void throwDBException(const DBException& e) {
    if (std::current_exception()) std::throw_with_nested(e);
    throw e;
}

}  // namespace DB
