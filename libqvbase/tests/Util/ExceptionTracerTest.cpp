/*
 * Checks what the tracer records when an exception is thrown: type name, stack frames, a printable
 * message and a running count. The last record belongs to the throwing thread, while the count is
 * shared by the threads. Recording cannot be turned off once enabled, so the tests compare counts
 * before and after, and the state before enabling is examined in a forked child. Small functions
 * that are never inlined do the throwing, and frameIn() finds them again in a recorded trace by
 * their offset in the main program.
 */
#include "Util/ExceptionTracer.h"

#include "Util/Log.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Http {
// Sits outside the unnamed namespace so that its type name starts with "Http::", the prefix that
// the ignore test registers.
struct RoutineError : std::runtime_error {
    RoutineError() : std::runtime_error("routine") {}
};
}  // namespace Http

namespace {

// Kept out of line so that the throw has a stack frame of its own for frameIn() to find.
__attribute__((noinline)) void throwRuntime(const char* what) {
    throw std::runtime_error(what);
    asm volatile("");
}

__attribute__((noinline)) void throwLogic() {
    throw std::logic_error("logic");
}

// Turns a function's address into its offset in the module that contains it, the same form in
// which recorded frames give their addresses.
uintptr_t offsetOf(void* fn) {
    ExceptionTracer::stackInfo_st info{fn, 0, nullptr};
    EXPECT_NE(ExceptionTracer::getStackAddress(&info), 0);
    return info.offset;
}

// Index of the first frame that lies within the first bytes of fn, or -1.
int frameIn(const nlohmann::json& trace, void* fn) {
    uintptr_t start = offsetOf(fn);
    const auto& frames = trace.at("stacktrace");
    for (size_t i = 0; i < frames.size(); ++i) {
        // Main-program frames carry an empty module name. Others are skipped, since an equal
        // offset in a library would be a false match.
        if (!frames[i].contains("module") || frames[i]["module"] != "") continue;
        // Base 16 accepts the 0x prefix, and parsing stops at the blanks that pad short addresses.
        uintptr_t off = std::stoull(frames[i]["addr"].get<std::string>(), nullptr, 16);
        // A frame holds a return address, which lies past the function's entry, hence the strict
        // lower bound. With a start of 0x1200, offsets 0x1201 to 0x12ff match.
        if (off > start && off < start + 256) return int(i);
    }
    return -1;
}

TEST(ExceptionTracerTest, RecordsNothingBeforeEnable) {
    // Recording cannot be switched off again, so look from a fresh child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint64_t before = ExceptionTracer::getExceptionCount();
        try {
            throwRuntime("x");
        } catch (const std::exception&) {
        }
        bool ok = ExceptionTracer::getExceptionCount() == before &&
                  ExceptionTracer::getLastExceptionMsg().empty() &&
                  ExceptionTracer::getLastExceptionTrace().is_null();
        // Leaves without running the parent's exit handlers or gtest's reporting a second time;
        // the result travels in the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ExceptionTracerTest, RecordsTypeAndStackOfTheThrowingFunction) {
    ExceptionTracer::enable();
    uint64_t before = ExceptionTracer::getExceptionCount();
    try {
        throwRuntime("boom");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");  // the exception itself arrives untouched
    }
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), before + 1);

    const auto& trace = ExceptionTracer::getLastExceptionTrace();
    EXPECT_EQ(trace["type"], "exception");
    EXPECT_EQ(trace["name"], "std::runtime_error");
    ASSERT_TRUE(trace["stacktrace"].is_array());
    ASSERT_GT(trace["stacktrace"].size(), 2u);
    for (const auto& frame : trace["stacktrace"]) {
        std::string addr = frame["addr"];
        EXPECT_TRUE(std::regex_match(addr, std::regex("0x[0-9a-f]+ *"))) << addr;
        // Short addresses are padded with blanks on the right: 0x1a2b has 6 characters and gets at
        // least 4 more.
        EXPECT_GE(addr.size(), 10u);
    }
    // The throwing function is the innermost frame (the sanitizer build adds
    // its own interceptor in front of it).
    int idx = frameIn(trace, reinterpret_cast<void*>(&throwRuntime));
    EXPECT_GE(idx, 0);
    EXPECT_LE(idx, 1);

    const std::string& msg = ExceptionTracer::getLastExceptionMsg();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind("Got exception: std::runtime_error\n  [ 0] 0x", 0), 0u) << msg;
    size_t lines = std::count(msg.begin(), msg.end(), '\n');
    // A newline stands before a frame line and none after the last, so a header with 3 frames
    // contains 3 newlines.
    EXPECT_EQ(lines, trace["stacktrace"].size());
    // A main-program frame names no module: its line ends in a blank.
    std::string mainLine = "\n  [" + std::string(idx < 10 ? " " : "") + std::to_string(idx) + "] " +
                           trace["stacktrace"][idx]["addr"].get<std::string>() + " ";
    EXPECT_NE(msg.find(mainLine), std::string::npos) << msg;
}

TEST(ExceptionTracerTest, IgnoredPrefixIsNeitherCountedNorRecorded) {
    ExceptionTracer::enable();
    ExceptionTracer::ignore("Http::");
    // Registering the same prefix again must change nothing.
    ExceptionTracer::ignore("Http::");
    try {
        // Leaves a known record behind, so that an ignored throw which overwrote it would be
        // noticed.
        throwLogic();
    } catch (...) {
    }
    uint64_t count = ExceptionTracer::getExceptionCount();
    std::string msg = ExceptionTracer::getLastExceptionMsg();
    try {
        throw Http::RoutineError();
    } catch (...) {
    }
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), count);
    EXPECT_EQ(ExceptionTracer::getLastExceptionMsg(), msg);
    EXPECT_EQ(ExceptionTracer::getLastExceptionTrace()["name"], "std::logic_error");
}

TEST(ExceptionTracerTest, NestedWrapperKeepsTheRecordOfTheFirstCause) {
    ExceptionTracer::enable();
    qvtest::LogCapture cap;
    try {
        try {
            throwRuntime("inner");
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (const std::logic_error& outer) {
        // The wrapper was thrown while the first exception was being handled, and the record still
        // names that inner cause.
        EXPECT_EQ(ExceptionTracer::getLastExceptionTrace()["name"], "std::runtime_error");
        std::string innerMsg = ExceptionTracer::getLastExceptionMsg();
        // The result is true when the cause is a std::exception whose record is logged along with
        // it. It is false both for an exception that wraps nothing and for the wrapped int below,
        // although the latter does log a line.
        EXPECT_TRUE(ExceptionTracer::logNested(outer));
        ASSERT_EQ(cap.got.size(), 2u);
        EXPECT_EQ(cap.got[0], "EMERG - because of: inner");
        // The log keeps it to one line.
        EXPECT_EQ(cap.got[1], "EMERG " + Log::escape(innerMsg));
    }

    cap.got.clear();
    EXPECT_FALSE(ExceptionTracer::logNested(std::runtime_error("plain")));
    EXPECT_TRUE(cap.got.empty());

    try {
        try {
            throw 42;
        } catch (...) {
            std::throw_with_nested(std::runtime_error("wraps an int"));
        }
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(ExceptionTracer::logNested(e));
    }
    ASSERT_EQ(cap.got.size(), 1u);
    EXPECT_EQ(cap.got[0], "EMERG - because of: unknown exception type");
}

TEST(ExceptionTracerTest, ThreadsKeepTheirOwnRecords) {
    ExceptionTracer::enable();
    uint64_t before = ExceptionTracer::getExceptionCount();
    std::string names[2];
    auto body = [&names](int i) {
        try {
            if (i == 0)
                throwRuntime("a");
            else
                throwLogic();
        } catch (...) {
        }
        // Read inside the thread, because the record cannot be seen from another one. The threads
        // write to separate elements, and the joins come before the test reads them.
        names[i] = ExceptionTracer::getLastExceptionTrace()["name"];
    };
    std::thread t0(body, 0), t1(body, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(names[0], "std::runtime_error");
    EXPECT_EQ(names[1], "std::logic_error");
    EXPECT_EQ(ExceptionTracer::getExceptionCount(), before + 2);
}

// Gives getCaller() a frame of known position: depth 0 means whoever called this function.
__attribute__((noinline)) std::string askCaller(unsigned char depth) {
    std::string r = ExceptionTracer::getCaller(depth);
    // Work after the call keeps it from becoming a tail call, which would remove this frame and
    // shift the depths by one.
    asm volatile("");
    return r;
}

TEST(ExceptionTracerTest, GetCallerNamesAddressesOrUnknown) {
    // A depth of 250 reaches beyond the end of the stack here.
    EXPECT_EQ(askCaller(250), "unknown");
    // Depth 0 is this test body: a main-program address without module name.
    std::string own = askCaller(0);
    EXPECT_TRUE(std::regex_match(own, std::regex("0x[0-9a-f]+"))) << own;
    // Deep enough to be inside gtest or libc, still resolved.
    EXPECT_NE(askCaller(3), "unknown");
}

TEST(ExceptionTracerTest, GetStackAddressFindsModulesAndMissesData) {
    // Relies on the C++ runtime being libstdc++ loaded as a shared library, since the module name
    // is what is compared.
    ExceptionTracer::stackInfo_st info{reinterpret_cast<void*>(&std::terminate), 0, nullptr};
    ASSERT_NE(ExceptionTracer::getStackAddress(&info), 0);
    EXPECT_NE(std::string(info.module).find("libstdc++"), std::string::npos);

    int local = 0;
    // A stack variable belongs to no loaded module. The 7 and the text are markers which show that
    // a failed lookup returns 0 and leaves the other fields as they were.
    ExceptionTracer::stackInfo_st miss{&local, 7, "unchanged"};
    EXPECT_EQ(ExceptionTracer::getStackAddress(&miss), 0);
    EXPECT_EQ(miss.offset, 7u);
    EXPECT_STREQ(miss.module, "unchanged");
}

}  // namespace
