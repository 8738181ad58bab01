// Decimal texts as the server returns them must read without overflow or
// crash, and every parameter text the driver makes must read back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DB/MariadbDecimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int scale = int(int8_t(data[0]));
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    int64_t value;
    int got;
    DB::Mariadb::readDecimal(text.c_str(), scale < -1 ? -1 : scale, value, got);

    if (size >= 9) {
        int64_t v;
        std::memcpy(&v, data + 1, sizeof v);
        int s = int(data[0] % 19);
        std::string sent = DB::Mariadb::decimalText(v, s);
        if (!DB::Mariadb::readDecimal(sent.c_str(), s, value, got) || value != v || got != s) abort();
    }
    return 0;
}
