// Parses an arbitrary statement text and writes its tree for no driver, for
// SQLite and for MySQL; the scanner alone runs over the same text.
#include "DB/SqlParseState.h"
#include "DB/SqlScanner.h"
#include "DB/SqlWriter.h"
#include "DB/db.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // statement texts end at their first zero byte

    DB_DRV sqlite{};
    sqlite.name = "sqlite";
    sqlite.dialect = sqliteDialectHook;
    DB_DRV mysql{};
    mysql.name = "mysql";
    mysql.dialect = mysqlDialectHook;

    SqlParseState state;
    if (sqlParse(&state, text.c_str()) == 0) {
        if (!state.root) __builtin_trap();
        std::vector<uint32_t> order(size_t(state.parameterReferences) + 1);
        for (DB_DRV* drv : {static_cast<DB_DRV*>(nullptr), &sqlite, &mysql}) {
            order.assign(order.size(), 0);
            SqlText out;
            if (SqlWriter(drv, nullptr, &out, state.root, 1, order.data()) == 0) {
                // Every placeholder written is one reference of the text.
                if (order[0] > state.parameterReferences) __builtin_trap();
                for (uint32_t i = 1; i <= order[0]; ++i)
                    if (order[i] == 0 || order[i] > state.highestParameter) __builtin_trap();
            }
        }
    } else if (!state.error) {
        __builtin_trap();
    }

    SqlParseState scanState;
    std::vector<SqlScannedToken> tokens;
    sqlScanTokens(&scanState, text.c_str(), &tokens);
    return 0;
}
