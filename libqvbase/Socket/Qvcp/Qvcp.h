#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Qvcp {

// HTTP-like number with which a command fails; any other number may be cast
// in. 500 and above count as severe.
enum Status : int {
    STATUS_OK = 200,
    STATUS_BAD_REQUEST = 400,
    STATUS_INTERNAL_ERROR = 500,
    STATUS_SERVICE_UNAVAILABLE = 503,
};

// Thrown by a command handler to fail the command with a status.
class exception : public std::runtime_error {
public:
    exception(Status status, const std::string& message) : std::runtime_error(message), _status(status) {}
    Status status() const { return _status; }

private:
    Status _status;
};

// A request refused for what it holds (a value the command cannot take):
// the input's fault, not the agent's. runHandler logs it as a WARNING
// without a backtrace ("Refused request: <text> (command: ...)"); the reply
// is the one any other failure of the handler gets.
class InputError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The deepest nesting of arrays and objects a payload may have; the Lua
// conversion keeps to the same bound. Deeper payloads are refused before
// they are parsed, so nothing recursive ever sees them.
constexpr int MAX_JSON_DEPTH = 200;

// A JSON error whose text never quotes payload bytes (they may hold a
// secret); caught wherever the JSON library's own errors are.
class jsonError : public nlohmann::json::exception {
public:
    jsonError(int id, const std::string& message) : nlohmann::json::exception(id, message.c_str()) {}
};

// The most values (array elements, object members and containers) one
// payload may hold. A parsed tree costs many times its text (a flat array of
// small numbers about twenty times): the count, not the byte size, bounds it.
constexpr size_t MAX_JSON_ELEMENTS = size_t(1) << 20;

// Parses a received payload. Nesting deeper than MAX_JSON_DEPTH, more than
// maxElements values and syntax errors throw jsonError, whose text gives the
// position only; the first two before anything is parsed. Any thread.
json parseJson(const std::vector<uint8_t>& data, size_t maxElements = MAX_JSON_ELEMENTS);

// A JSON library error text without the bytes the parser stopped at.
std::string safeJsonWhat(const std::exception& e);

// A copy of value in which every object member whose name contains password,
// passwd, secret, key or token (any case) holds "***" instead: payloads are
// logged through this. Levels below MAX_JSON_DEPTH are replaced by "...",
// so the copy (and its dump) stays shallow.
json redactSecrets(const json& value);

// A random 32-bit number that is never 0 (0 means "no task"). Any thread.
uint32_t randomTaskId();

}  // namespace Qvcp
