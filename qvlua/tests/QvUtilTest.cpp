// QV.util and QV.bits through qvlua scripts.

#include "QvluaScript.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvtest::runLuaResult;

// Checks the pure functions of QV.util and QV.bits from tables that pair a Lua expression with its
// expected text. expectValues turns a table into one script with one output line per expression
// and compares the whole output, so a Lua error in one expression also loses the lines after it.
struct Case {
    const char* expr;
    const char* value;
};

// Evaluates each expression in one script and compares its tostring().
void expectValues(const std::vector<Case>& cases) {
    qvtest::TempDir dir;
    std::string script, expected;
    for (const auto& c : cases) {
        // tostring is needed because io.write accepts neither nil nor booleans.
        script += std::string("io.write(tostring(") + c.expr + "), '\\n')\n";
        expected += std::string(c.value) + "\n";
    }
    auto r = runLuaResult(dir, script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// Short results are filled up to two or four digits, and none here is longer than four: 65536 is
// 0x10000 and gives "1000", its first four digits. str2hex stops at a zero byte, and '\233' is a
// decimal escape, hence E9.
TEST(QvUtilTest, HexFormatting) {
    expectValues({
        {"QV.util.int2hex(10)", "0A"},
        {"QV.util.int2hex(255)", "FF"},
        {"QV.util.int2hex(4095)", "0FFF"},
        {"QV.util.int2hex(65536)", "1000"},
        {"QV.util.int2hex(-1)", "FFFF"},
        {"QV.util.int2hex(0)", "00"},
        {"QV.util.str2hex('abc')", "616263"},
        {"QV.util.str2hex('\\233\\1')", "E901"},
        {"QV.util.str2hex('a\\0b')", "61"},
        {"QV.util.str2hex('')", ""},
    });
}

// Elements are compared after doubled and trailing slashes are dropped, so '/opt/x/' goes when
// '/opt/x' is asked for, while '/ab' survives the removal of '/a'. The clean-up also shows in the
// result when nothing was removed. An empty separator works like ':'.
TEST(QvUtilTest, RemovePathRemovesWholeElementsOnly) {
    expectValues({
        {"QV.util.remove_path('/usr/bin:/opt/x/bin:/bin', ':', '/opt/x/bin')", "/usr/bin:/bin"},
        {"QV.util.remove_path('/usr/bin:/bin', ':', '/bin')", "/usr/bin"},
        {"QV.util.remove_path('/opt/x/:/bin', ':', '/opt/x')", "/bin"},
        {"QV.util.remove_path('//usr//bin:/sbin:', ':', '/nothere')", "/usr/bin:/sbin"},
        {"QV.util.remove_path('/a:/a:/b:/a', ':', '/a')", "/b"},
        {"QV.util.remove_path('/ab:/a', ':', '/a')", "/ab"},
        {"QV.util.remove_path('/a;/b', ';x', '/a')", "/b"},
        {"QV.util.remove_path('/a:/b', '', '/b')", "/a"},
        {"QV.util.remove_path('/a:/b', ':', '')", "/a:/b"},
    });
}

// Results are signed 32-bit numbers: 4294967296 + 7 wraps to 7, and 7 and 3 give 3. 1e300 counts
// as 0, so its complement is -1. An explicit nil gives nil, but a missing argument raises an
// error, whose text select(2, pcall(...)) picks out.
TEST(QvBitsTest, ThirtyTwoBitOperations) {
    expectValues({
        {"QV.bits.band(nil, 1)", "nil"},
        {"QV.bits.bor(1, 2)", "3"},
        {"QV.bits.bxor(5, 1)", "4"},
        {"QV.bits.band(4294967295, 1)", "1"},
        {"QV.bits.bnot(0)", "-1"},
        {"QV.bits.bor(2147483648, 0)", "-2147483648"},
        {"QV.bits.band(4294967296 + 7, 3)", "3"},
        {"QV.bits.bor('6', 1)", "7"},
        {"QV.bits.bnot(1e300)", "-1"},
        {"select(2, pcall(QV.bits.band, 1))", "bad argument #2 to '?' (number expected, got no value)"},
        {"select(2, pcall(QV.bits.bor, 'x', 1))", "bad argument #1 to '?' (number expected, got string)"},
    });
}

}  // namespace
