#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Util/Date.h"
#include "Util/DateTimeZone.h"

// Every text reader of dates and zones on arbitrary input: bad text must end
// in an exception or a left-alone date, never a crash or a hang.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();
    for (Date::parseFormats f : {Date::RFC2822, Date::RFC3339, Date::SQL}) {
        try {
            Date d(s, f);
            d.format(Date::FMT_RFC2822);
        } catch (const std::exception&) {
        }
    }
    // Zone rule day and time texts, split at the first newline.
    size_t nl = text.find('\n');
    std::string day = text.substr(0, nl);
    std::string at = nl == std::string::npos ? "" : text.substr(nl + 1);
    uint8_t month = size ? uint8_t(data[0] % 14) : 1;
    try {
        Date d{uint16_t(2024), month, uint8_t(1)};
        d._setDayHour(day.c_str(), at.c_str());
    } catch (const std::exception&) {
    }
    try {
        DateTimeZone tz(text);
        Date(uint16_t(2024), uint8_t(7), uint8_t(1)).format("%c %Z", tz);
    } catch (const std::exception&) {
    }
    return 0;
}
