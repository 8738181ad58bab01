#pragma once

// Decimal texts of the "mysql" driver: the parameter text it sends and the
// reading of the texts the server returns. Pure functions, any thread.

#include <cstdint>
#include <string>

namespace DB {
namespace Mariadb {

// The text of a decimal parameter: any int64 at any scale, the sign kept
// («-0.05» for -5 at scale 2).
std::string decimalText(int64_t value, int scale);

// Reads a decimal text at scale s (-1: the text's own), rounding half away
// from zero. False (value 0) when it is not a decimal number or the result
// does not fit in 64 bits.
bool readDecimal(const char* text, int s, int64_t& value, int& scale);

}  // namespace Mariadb
}  // namespace DB
