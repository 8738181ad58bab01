#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace DB {

// The database layer's exception: a message and, when a statement failed, its
// SQL text. Throw it with throwDBException to keep the cause.
class DBException : public std::runtime_error {
public:
    explicit DBException(const std::string& message);
    DBException(const std::string& message, const std::string& sql);
    // Either may be null.
    DBException(const char* message, const char* sql);

    // The message, or null when the exception was made without one.
    const char* what() const noexcept override;
    // The failing statement, or null.
    const char* sql() const noexcept;

private:
    bool _hasMessage;
    // Shared so that copying an exception never throws.
    std::shared_ptr<const std::string> _sql;
};

// Throws e nested in the exception being handled, or plainly when none is:
// a nested exception holding nothing makes std::rethrow_if_nested terminate.
[[noreturn]] void throwDBException(const DBException& e);

}  // namespace DB
