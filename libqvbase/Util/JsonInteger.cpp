/*
 * Turns a JSON value into an int64_t by testing its stored type in turn, so that floating-point
 * input is range-checked before the cast.
 */
#include "Util/JsonInteger.h"

#include "Socket/Qvcp/Qvcp.h"

#include <cmath>
#include <string>

int64_t jsonInteger(const json& value, const char* name) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Both bounds are exact doubles; the upper one is not an int64_t.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST,
                                  std::string("Number out of range for '") + name + "'");
        return static_cast<int64_t>(d);
    }
    // Needed because the library's own int64_t conversion takes only numbers and throws for a
    // boolean.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    return value.get<int64_t>();
}
