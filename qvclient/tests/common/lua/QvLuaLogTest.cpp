/*
 * Checks where log lines go that come from Lua through QV.log.print or from native code through
 * qv_log_message. Both pass through one process-wide bridge function, and without a bridge they
 * are written to standard output. Creating a QvLua installs the default bridge, so a test has to
 * change it after its state exists, and the fixture puts it back afterwards.
 */
#include "common/lua/QvLuaLog.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "Util/ConsoleCapture.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

using qvtest::eval;

namespace {

class QvLuaLogTest : public qvtest::LuaTest {
protected:
    ~QvLuaLogTest() override { qv_log_set_bridge(qv_log_bridge); }
    QvLua lua;
};

TEST_F(QvLuaLogTest, PrintReachesTheHostLogAtTheMappedLevel) {
    qvtest::LogCapture log;
    eval(lua,
         "QV.log.print(QV.log.INFO, 'a', 1, true, nil, {}) QV.log.print(2, 'x') QV.log.print(QV.log.ERR) "
         "QV.log.print(QV.log.WARNING, 1234567, ' ', 0.5, ' ', 'cut\\0off') QV.log.print(0, print)");
    // Numbers are written with six significant digits, so 1234567 becomes 1.23457e+06. A string
    // ends at its NUL byte, and tables and functions appear as {?}.
    EXPECT_EQ(log.got, (std::vector<std::string>{
                           "INFO [LUA] a1truenil{?}",
                           "DEBUG [LUA] x",
                           "ERR [LUA] ",
                           "WARNING [LUA] 1.23457e+06 0.5 cut",
                           "EMERG [LUA] {?}",
                       }));
    EXPECT_EQ(eval(lua, "return QV.log.EMERG .. QV.log.ERR .. QV.log.WARNING .. QV.log.INFO .. QV.log.DEBUG"),
              "03467");
    std::string err = qvtest::errorText([&] { eval(lua, "QV.log.print('x')"); });
    EXPECT_NE(err.find("bad argument #1"), std::string::npos) << err;
}

TEST_F(QvLuaLogTest, WithoutBridgeLinesGoToStandardOutputUpToInfo) {
    qvtest::TempDir dir;
    std::string path = dir.file("out");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    qv_log_set_bridge(nullptr);
    {
        qvtest::FdRedirect redirect(1, fd);
        eval(lua, "QV.log.print(7, 'hidden') QV.log.print(3, 'shown ', 2) QV.log.print(1, 'odd')");
        // Level 7 is written here although the Lua line of the same level is hidden: the limit at
        // INFO (6) holds for QV.log.print only.
        qv_log_message(7, "module %d", 1);
    }
    close(fd);
    EXPECT_EQ(qvtest::readFile(path), "[ERR] shown 2\n[*UNKNOWN*] odd\n[DEBUG] module 1\n");
}

TEST_F(QvLuaLogTest, ModuleLogAndReplacementBridge) {
    // Static because the bridge is a plain function pointer, so the lambda cannot capture a local.
    static std::vector<std::pair<int, std::string>> got;
    got.clear();
    qv_log_set_bridge([](int level, const char* text) { got.emplace_back(level, text); });
    qv_log_message(3, "failed %s", "x");
    eval(lua, "QV.log.print(6, 'p')");
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{3, "[LUA]failed x"}, {6, "[LUA] p"}}));
    // A new state sets the default bridge again.
    QvLua other;
    EXPECT_EQ(qv_log_get_bridge(), &qv_log_bridge);
}

}  // namespace
