#pragma once

// The scanner of the portable SQL dialect on its own, for tools and tests:
// the tokens a text scans to, without parsing them.

#include "DB/SqlNode.h"

#include <vector>

struct SqlParseState;

struct SqlScannedToken {
    int code;          // token code, or the character for a one-character token
    SqlOperand value;  // node of an identifier, number, parameter or string; code of a comparison
};

// Scans text into tokens up to the end of the text or the first error (then
// in state->error). Nodes live in the state's storage. 0, or -1 on an error.
int sqlScanTokens(SqlParseState* state, const char* text, std::vector<SqlScannedToken>* tokens);
