/*
 * Checks that the exception tracer notices throws whichever loaded module they come from, be it a
 * separate shared library or the C++ runtime itself. One test provokes a throw per case and
 * compares the counter, the recorded type name and the module of the innermost frames. The other
 * reads the running binary's own dynamic section, because symbol lookup follows the order of
 * needed libraries and libqvbase has to be searched before libstdc++.
 */
#include "Thrower.h"
#include "Util/ExceptionTracer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

bool moduleEndsWith(const nlohmann::json& frame, const std::string& tail) {
    if (!frame.contains("module")) return false;
    std::string m = frame["module"];
    // The size test comes first because the subtraction would wrap around for a module name
    // shorter than the tail.
    return m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
}

// The throwing module shows among the innermost frames (the sanitizer build
// puts its interceptor in front).
bool thrownIn(const std::string& moduleTail) {
    const auto& frames = ExceptionTracer::getLastExceptionTrace()["stacktrace"];
    for (size_t i = 0; i < frames.size() && i < 2; ++i)
        if (moduleEndsWith(frames[i], moduleTail)) return true;
    return false;
}

TEST(ExceptionTracerModulesTest, RecordsThrowsFromEveryModule) {
    ExceptionTracer::enable();
    struct Case {
        const char* label;
        std::function<void()> thrower;
        const char* type;
        const char* module;
    };
    // Stays empty so that at(1) must throw. The throw itself is made inside libstdc++, although
    // at() is a template compiled into this binary.
    std::map<int, int> m;
    const Case cases[] = {
        {"other library", [] { thrower::throwFromLibrary(); }, "thrower::LibraryError",
         "libqvtest_thrower.so"},
        {"map::at", [&m] { (void)m.at(1); }, "std::out_of_range", "libstdc++.so.6"},
        {"stoi", [] { (void)std::stoi("no number"); }, "std::invalid_argument", "libstdc++.so.6"},
    };
    for (const auto& c : cases) {
        uint64_t before = ExceptionTracer::getExceptionCount();
        EXPECT_ANY_THROW(c.thrower()) << c.label;
        EXPECT_EQ(ExceptionTracer::getExceptionCount(), before + 1) << c.label;
        EXPECT_EQ(ExceptionTracer::getLastExceptionTrace()["name"], c.type) << c.label;
        EXPECT_TRUE(thrownIn(c.module)) << c.label << ": " << ExceptionTracer::getLastExceptionMsg();
    }
}

TEST(ExceptionTracerModulesTest, BinaryNeedsLibqvbaseBeforeTheRuntime) {
    QV_REQUIRE_PROGRAM("readelf");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink() does not terminate its result, which is why one byte of the buffer was held back.
    self[n] = 0;
    auto r = qvtest::run({"readelf", "-d", self});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int qvbase = -1, runtime = -1, idx = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        if (line.find("[libqvbase.so") != std::string::npos) qvbase = idx;
        if (line.find("[libstdc++.so") != std::string::npos) runtime = idx;
        // Counts NEEDED entries only, so the two indexes compare as positions in the lookup order,
        // and -1 remains for a library that is not listed.
        ++idx;
    }
    ASSERT_GE(qvbase, 0) << r.out;
    ASSERT_GE(runtime, 0) << r.out;
    EXPECT_LT(qvbase, runtime) << r.out;
}

}  // namespace
