/*
 * Runs SQL text through the scanner and compares the resulting tokens, as well as what scanner
 * errors and parameters leave in the parse state. Most tests call a helper that scans a text,
 * renders each token as a short word and joins the words with spaces, so a whole token stream is
 * compared as one string. The last tests run the full parser instead, to see how parameter counts
 * and scanner errors come through a parse.
 */
#include "DB/SqlScanner.h"

#include "DB/SqlParseState.h"
#include "DB/SqlTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Indexed by token code minus TKADD, so the entries must follow the token numbering from TKADD to
// TKWHERE without a gap. The keyword test also derives each keyword's spelling from its entry
// here.
const char* const tokenNames[] = {
    "TKADD",           "TKALL",      "TKALTER",     "TKAND",      "TKAS",         "TKASC",
    "TKAUTOINCREMENT", "TKAVG",      "TKBEGIN",     "TKBIGINT",   "TKBY",         "TKCASCADE",
    "TKCHARLENGTH",    "TKCOALESCE", "TKCOLUMN",    "TKCOMMIT",   "TKCOMPARISON", "TKCONCATOP",
    "TKCOUNT",         "TKCREATE",   "TKCROSS",     "TKDATETIME", "TKDEFAULT",    "TKDELETE",
    "TKDESC",          "TKDISTINCT", "TKDOUBLE",    "TKDROP",     "TKEXISTS",     "TKFALSE",
    "TKFLOAT",         "TKFOREIGN",  "TKFROM",      "TKFULL",     "TKGROUP",      "TKHAVING",
    "TKIDENTIFIER",    "TKIF",       "TKIN",        "TKINDEX",    "TKINNER",      "TKINSERT",
    "TKINTEGER",       "TKINTO",     "TKIS",        "TKJOIN",     "TKKEY",        "TKLEFT",
    "TKLIKE",          "TKLIMIT",    "TKMAX",       "TKMIN",      "TKNOTIN",      "TKNOTLIKE",
    "TKNOT",           "TKNULL",     "TKNUMBER",    "TKOFFSET",   "TKON",         "TKOR",
    "TKORDER",         "TKOUTER",    "TKPARAMETER", "TKPRIMARY",  "TKREFERENCES", "TKRENAME",
    "TKRESTRICT",      "TKRIGHT",    "TKROLLBACK",  "TKSELECT",   "TKSET",        "TKSMALLINT",
    "TKSTRING",        "TKSUM",      "TKTABLE",     "TKTEXT",     "TKTINYINT",    "TKTRUE",
    "TKUNION",         "TKUNIQUE",   "TKUNKNOWN",   "TKUNSIGNED", "TKUPDATE",     "TKVALUES",
    "TKVARCHAR",       "TKWHERE"};

// Tokens that carry a value show it in parentheses; the rest show their name. Name, number and
// string values live in nodes of the parse state, so that state must still exist when this is
// called.
std::string describe(const SqlScannedToken& t) {
    switch (t.code) {
        case TKIDENTIFIER:
            return std::string("ID(") + t.value.node->text(0) + ")";
        case TKNUMBER:
            return std::string("NUM(") + t.value.node->text(0) + ")";
        case TKSTRING:
            return std::string("STR(") + t.value.node->text(0) + ")";
        case TKPARAMETER:
            return "P(" + std::to_string(t.value.node->num(0)) + ")";
        case TKCOMPARISON:
            return t.value.num == TKNE   ? "CMP(<>)"
                   : t.value.num == TKGE ? "CMP(>=)"
                   : t.value.num == TKLE ? "CMP(<=)"
                                         : "CMP(?)";
        default:
            // A code below 256 is the character itself. This test and the next one come before the
            // table lookup because they keep its index within the table.
            if (t.code < 256) return std::string("'") + char(t.code) + "'";
            // The scanner's code for an invalid token lies above the last named one. Digits
            // running into a name, such as 1_000, end up here.
            if (t.code > TKWHERE) return "INVALID";
            return tokenNames[t.code - TKADD];
    }
}

// Holds copies of the text, so a result stays usable after the parse state it came from is gone.
struct Scan {
    int rc;
    std::string tokens;
    std::string error;
};

// Scans without parsing. Tokens found before an error are still rendered, so a failing text shows
// how far the scanner got.
Scan scan(const std::string& text) {
    SqlParseState state;
    std::vector<SqlScannedToken> tokens;
    Scan s;
    s.rc = sqlScanTokens(&state, text.c_str(), &tokens);
    for (const auto& t : tokens) s.tokens += (s.tokens.empty() ? "" : " ") + describe(t);
    // The error stays null after a clean scan, and a std::string must not be built from null.
    if (state.error) s.error = state.error;
    return s;
}

// Walks the token numbers instead of a list of words, so a keyword added between TKADD and TKWHERE
// is covered once it has its table entry.
TEST(SqlScanner, EveryKeywordScansToItsNumberedToken) {
    for (int code = TKADD; code <= TKWHERE; ++code) {
        // Skips the "TK" in front: "TKSELECT" gives the word SELECT.
        std::string word = tokenNames[code - TKADD] + 2;
        // These tokens have no keyword of their own: they stand for names, literals, parameters
        // and operators, or for the word pairs NOT IN and NOT LIKE.
        if (code == TKIDENTIFIER || code == TKNUMBER || code == TKPARAMETER || code == TKSTRING ||
            code == TKCOMPARISON || code == TKCONCATOP || code == TKNOTIN || code == TKNOTLIKE)
            continue;
        // The token names of these two lack the underscore that the SQL words have.
        if (code == TKAUTOINCREMENT) word = "AUTO_INCREMENT";
        if (code == TKCHARLENGTH) word = "CHAR_LENGTH";
        SCOPED_TRACE(word);
        SqlParseState state;
        std::vector<SqlScannedToken> tokens;
        ASSERT_EQ(sqlScanTokens(&state, word.c_str(), &tokens), 0);
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0].code, code);
    }
}

// A minus directly before a digit belongs to the number, so "a-1" is a name and the number -1,
// while "a - 1" holds an operator. In strings, backslash escapes for newline, tab and quote are
// decoded; a backslash before another character stays, as in 'x\y'. A doubled quote ends one
// string and begins the next.
TEST(SqlScanner, Tokens) {
    const struct {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"select * from t", "TKSELECT '*' TKFROM ID(t)"},
        {"SeLeCt SELECTX", "TKSELECT ID(SELECTX)"},
        {"NOT\t\n IN (1)", "TKNOTIN '(' NUM(1) ')'"},
        {"not\nlike", "TKNOTLIKE"},
        {"NOT INTO", "TKNOTIN ID(TO)"},
        {"NOT_IN", "ID(NOT_IN)"},
        {"NOT  NULL", "TKNOT TKNULL"},
        {"CHARACTER_LENGTH char_length", "TKCHARLENGTH TKCHARLENGTH"},
        {"a-1", "ID(a) NUM(-1)"},
        {"a - 1", "ID(a) '-' NUM(1)"},
        // A number is digits only; digits running into a name are no token
        // the grammar takes.
        {"1000 -7 007", "NUM(1000) NUM(-7) NUM(007)"},
        {"1_000 = 1e5", "INVALID '=' INVALID"},
        {"0x10 -1abc a1_0", "INVALID INVALID ID(a1_0)"},
        {"12.5", "NUM(12) '.' NUM(5)"},
        {":12 x:1", "P(12) ID(x) P(1)"},
        {"|| <> >= <= = < > + * / ( ) , .",
         "TKCONCATOP CMP(<>) CMP(>=) CMP(<=) '=' '<' '>' '+' '*' '/' '(' ')' ',' '.'"},
        // There are no comments.
        {"-- /*", "'-' '-' '/' '*'"},
        {"'a\\nb' 'c\\td' 'it\\'s'", "STR(a\nb) STR(c\td) STR(it's)"},
        {"'a\\\\b' 'x\\y'", "STR(a\\\\b) STR(x\\y)"},
        {"'a''b'", "STR(a) STR(b)"},
        {"''", "STR()"},
        // An unterminated string at the end of the text is no token and no scanner error.
        {"x 'abc", "ID(x)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Scan s = scan(c.text);
        // A text with INVALID tokens still scans with 0. Refusing such a token is the parser's
        // part.
        EXPECT_EQ(s.rc, 0) << s.error;
        EXPECT_EQ(s.tokens, c.tokens);
    }
}

// The first error stops the scan, even if valid text follows: "x 'abc\ndef' y" yields ID(x) but
// not the y. Parameter numbers start at 1, so ":0" is an error. A line break inside a string is an
// error too, unlike a string cut off by the end of the text.
TEST(SqlScanner, ErrorsEndTheTokenStream) {
    const struct {
        std::string text;
        const char* tokens;
        const char* error;
    } cases[] = {
        {":0", "", "Unknown/unexpected character"},
        {"_ 1", "", "Unknown/unexpected character"},
        {"x _1", "ID(x)", "Unknown/unexpected character"},
        {"a; b", "ID(a)", "Unknown/unexpected character"},
        {"a\r\nb", "ID(a)", "Unknown/unexpected character"},
        {"`a`", "", "Unknown/unexpected character"},
        {"a \xc3\xa9", "ID(a)", "Unknown/unexpected character"},
        {"? @ $ % !", "", "Unknown/unexpected character"},
        {"x 'abc\ndef' y", "ID(x)", "Unterminated quote"},
        {"'" + std::string(1024, 'a') + "' x", "", "String too long"},
    };
    for (const auto& c : cases) {
        // Shortened because one of the texts holds more than a thousand characters.
        SCOPED_TRACE(c.text.substr(0, 40));
        Scan s = scan(c.text);
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(s.tokens, c.tokens);
        EXPECT_EQ(s.error, c.error);
    }
}

// One character less than the string refused as too long above, which pins the limit from both
// sides.
TEST(SqlScanner, StringOf1023CharactersIsTheLongest) {
    std::string longest(1023, 'q');
    Scan s = scan("'" + longest + "'");
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.tokens, "STR(" + longest + ")");
}

TEST(SqlScanner, TextsLongerThanOneReadArriveWhole) {
    // The scanner reads in 8192-byte pieces; a token across a piece boundary is still one token.
    std::string name = "n" + std::string(20000, 'x');
    // The name begins at offset 8190, so only its first two characters fall within the first
    // piece. It is 20001 characters long and also crosses the boundaries at 16384 and 24576.
    std::string text = std::string(8190, ' ') + name + " 1";
    Scan s = scan(text);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.tokens, "ID(" + name + ") NUM(1)");
}

// The highest number and the number of uses differ as soon as a parameter repeats: :2, :1, :1
// gives 2 and 3.
TEST(SqlScanner, CountsParameters) {
    SqlParseState state;
    ASSERT_EQ(sqlParse(&state, "UPDATE t SET a = :2, b = :1 WHERE c <> :1"), 0);
    EXPECT_EQ(state.highestParameter, 2u);
    EXPECT_EQ(state.parameterReferences, 3u);

    // Zero means the statement has no parameters, which cannot be confused with a number since
    // parameters start at 1.
    SqlParseState none;
    ASSERT_EQ(sqlParse(&none, "SELECT a FROM t"), 0);
    EXPECT_EQ(none.highestParameter, 0u);
    EXPECT_EQ(none.parameterReferences, 0u);
}

// Column names that match a keyword are refused in lower case too.
TEST(SqlScanner, KeywordIsNoName) {
    SqlParseState state;
    EXPECT_EQ(sqlParse(&state, "SELECT text FROM t"), -1);
    // rfind from position 0 tests for a prefix, so the list of expected tokens that may follow is
    // left open.
    EXPECT_EQ(std::string(state.error).rfind("syntax error, unexpected TKTEXT", 0), 0u) << state.error;
}

TEST(SqlScanner, FirstErrorIsKept) {
    // The scanner's error stands; the parser's complaint about the cut-off statement does not replace it.
    SqlParseState state;
    EXPECT_EQ(sqlParse(&state, "SELECT a FROM t WHERE b = 'x\ny'"), -1);
    EXPECT_STREQ(state.error, "Unterminated quote");
    // The scanner's message is a fixed text the state does not own.
    EXPECT_EQ(state.errorOwned, 0);
}

}  // namespace
