#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <string>

// Records the type and the stack of every exception thrown in the process, so
// that a handler catching it much later can still tell where it came from.
// libqvbase exports its own __cxa_throw; every program names libqvbase ahead
// of the C++ runtime among its needed libraries, so each throw passes through
// here before the runtime's own __cxa_throw.
class ExceptionTracer {
public:
    struct stackInfo_st {
        void* address;       // in: code address to resolve
        uintptr_t offset;    // out: address minus the module's load address
        const char* module;  // out: loader's file name, empty for the main program (not owned)
    };

    // Switches recording on for the whole process; it stays on.
    static void enable();
    // Exceptions whose demangled type name starts with the prefix are neither
    // recorded nor counted. Not synchronised: call it before other threads run.
    static void ignore(std::string prefix);
    static uint64_t getExceptionCount();
    // The calling thread's last record; valid for that thread until its next
    // throw. Empty (null) while the thread recorded nothing.
    static const std::string& getLastExceptionMsg();
    static const nlohmann::json& getLastExceptionTrace();
    // Non-zero when a loaded module's executable segment holds the address;
    // on a miss the record is left as it was. Takes the dynamic loader's
    // lock, so never from a signal handler.
    static int getStackAddress(stackInfo_st* info);
    // Names a return address of the current stack: depth 0 is the caller of
    // the function that asks. "unknown" when the stack is not that deep.
    // Allocates: never from a signal handler.
    static std::string getCaller(unsigned char depth);
    // Logs the chain of nested causes of e at EMERG. False when e has no
    // nested cause or the cause is not a std::exception.
    static bool logNested(const std::exception& e);
};
