#pragma once

#include "Util/Json.h"

#include <cstdint>

// The one way a JSON number of a request becomes an integer. A fraction is
// dropped; a boolean gives 0 or 1; a floating-point value that no 64-bit
// integer holds (or that is not finite) throws Qvcp::exception 400 "Number
// out of range for '<name>'" instead of a conversion with undefined results;
// other types throw the JSON library's type error.
int64_t jsonInteger(const json& value, const char* name);

// jsonInteger() cut to the low bits of T, as any narrowing cuts.
template <typename T>
T jsonIntegerBits(const json& value, const char* name) {
    return static_cast<T>(jsonInteger(value, name));
}
