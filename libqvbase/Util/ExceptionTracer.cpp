/*
 * Interposes __cxa_throw to note the type name and stack of a throw before passing it to the C++
 * runtime. The hook calls recordThrow(), which filters by type name, resolves frames to module
 * offsets and stores text and JSON in a thread-local record. The getters read that record on the
 * same thread, and logNested() prints it beneath the innermost cause. Tracing is off until
 * enable() runs, and the ignore list has to be filled before other threads start.
 */
#include "Util/ExceptionTracer.h"

#include "Util/Log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <vector>

namespace {

using throwFn_t = void (*)(void*, std::type_info*, void (*)(void*));

std::atomic<bool> tracing{false};
// Counts throws that pass the filters. It is raised before the stack is taken, so a throw whose
// recording then fails is still counted.
std::atomic<uint64_t> exceptionCount{0};
std::atomic<throwFn_t> runtimeThrow{nullptr};
// Read on every throw without a lock; only changed while a single thread runs.
// Never destroyed: static destructors of other modules may still throw.
std::vector<std::string>& ignoreList = *new std::vector<std::string>;

// Throws from thread-local destructors that run after the record's own must
// not touch it.
thread_local bool recordGone = false;

struct ThreadRecord {
    std::string msg;
    nlohmann::json trace;
    ~ThreadRecord() { recordGone = true; }
};

// The record is built on a thread's first use of it, so a getter called on a thread that has
// recorded nothing returns an empty one.
ThreadRecord& threadRecord() {
    thread_local ThreadRecord record;
    return record;
}

// Set while this thread records, so a throw from inside the recording (out of
// memory) goes straight to the runtime instead of recursing.
thread_local bool recording = false;

constexpr int maxFrames = 128;
constexpr const char nestedPrefix[] = "std::_Nested_exception<";

// Turns "St13runtime_error" into "std::runtime_error". A leading '*' is a marker GCC puts on some
// type names, not part of the mangling. When demangling fails the mangled name is returned, so
// prefixes are then compared with that.
std::string demangle(const char* mangled) {
    if (*mangled == '*') ++mangled;
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (!readable) return mangled;
    std::string name(readable);
    free(readable);
    return name;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// True for an exception made by std::throw_with_nested() that really carries a cause. With no
// exception being handled, nested_ptr() is null and the throw counts as an ordinary one.
bool isNestedRethrow(const std::string& name, void* obj, const std::type_info* tinfo) {
    if (!startsWith(name, nestedPrefix)) return false;
    void* adjusted = obj;
    // Lets the runtime convert the thrown object to its nested_exception base,
    // as a catch clause for that base would.
    if (!typeid(std::nested_exception).__do_catch(tinfo, &adjusted, 1)) return false;
    return static_cast<std::nested_exception*>(adjusted)->nested_ptr() != nullptr;
}

std::string formatAddr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%-10p", p);
    return buf;
}

// Not inlined: the first two captured frames are this function and the hook.
__attribute__((noinline)) void recordThrow(void* obj, std::type_info* tinfo) {
    std::string name = demangle(tinfo->name());
    for (const auto& prefix : ignoreList)
        if (startsWith(name, prefix)) return;
    // Skipping the wrapper leaves the thread's record on the cause, whose stack shows where the
    // trouble began.
    if (isNestedRethrow(name, obj, tinfo)) return;

    exceptionCount.fetch_add(1, std::memory_order_relaxed);

    void* frames[maxFrames];
    int n = backtrace(frames, maxFrames);

    std::string msg = "Got exception: " + name;
    nlohmann::json stack = nlohmann::json::array();
    char line[512];
    // Starts past this function and the hook, so entry 0 is the code that threw: five captured
    // frames give entries 0 to 2.
    for (int i = 2; i < n; ++i) {
        ExceptionTracer::stackInfo_st info{frames[i], 0, nullptr};
        void* offset = nullptr;
        if (ExceptionTracer::getStackAddress(&info)) {
            offset = reinterpret_cast<void*>(info.offset);
            // The offset from the load address stays the same across runs despite address
            // randomisation. A long module name is cut to fit the line here, while the JSON entry
            // keeps it whole.
            snprintf(line, sizeof line, "\n  [%2i] %-10p %s", i - 2, offset, info.module);
            stack.push_back({{"addr", formatAddr(offset)}, {"module", info.module}});
        } else {
            snprintf(line, sizeof line, "\n  [%2i] %-10p", i - 2, frames[i]);
            stack.push_back({{"addr", formatAddr(frames[i])}});
        }
        msg += line;
    }

    ThreadRecord& rec = threadRecord();
    nlohmann::json trace = {{"type", "exception"}, {"name", name}, {"stacktrace", std::move(stack)}};
    // Both values are complete before the record is touched, so running out of memory while
    // building them leaves the previous record intact.
    rec.msg = std::move(msg);
    rec.trace = std::move(trace);
}

// Finds the next __cxa_throw in the loader's search order and caches it. Threads that get here
// together look up the same function, so the repeated store does no harm. On failure it
// terminates, as no exception could be raised to report it.
throwFn_t findRuntimeThrow() {
    throwFn_t fn = runtimeThrow.load(std::memory_order_acquire);
    if (fn) return fn;
    fn = reinterpret_cast<throwFn_t>(dlsym(RTLD_NEXT, "__cxa_throw"));
    // A definition from this library itself would loop for ever.
    Dl_info found{}, self{};
    if (!fn ||
        (dladdr(reinterpret_cast<void*>(fn), &found) &&
         dladdr(reinterpret_cast<void*>(&findRuntimeThrow), &self) && found.dli_fbase == self.dli_fbase))
        std::terminate();
    runtimeThrow.store(fn, std::memory_order_release);
    return fn;
}

struct PhdrSearch {
    ExceptionTracer::stackInfo_st* info;
};

// Called by dl_iterate_phdr() for one module after another; returning 1 ends the walk and becomes
// its result, 0 moves on.
int phdrCallback(struct dl_phdr_info* mod, size_t, void* data) {
    auto* search = static_cast<PhdrSearch*>(data);
    auto addr = reinterpret_cast<uintptr_t>(search->info->address);
    for (int i = 0; i < mod->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = mod->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        uintptr_t start = mod->dlpi_addr + ph.p_vaddr;
        uintptr_t end = start + ph.p_memsz;
        if (addr >= start && addr <= end) {
            // A module loaded at 0x7f0000000000 with the address 0x7f0000001234 gives offset
            // 0x1234.
            search->info->offset = addr - mod->dlpi_addr;
            search->info->module = mod->dlpi_name;
            return 1;
        }
    }
    return 0;
}

}  // namespace

namespace __cxxabiv1 {
extern "C" __attribute__((visibility("default"), noinline)) void __cxa_throw(void* obj, std::type_info* tinfo,
                                                                             void (*dest)(void*)) {
    if (tracing.load(std::memory_order_relaxed) && !recording && !recordGone) {
        recording = true;
        try {
            recordThrow(obj, tinfo);
        } catch (...) {
            // A failed record must never cost the exception being thrown.
        }
        recording = false;
    }
    // Outside the block above, so a throw goes on to the runtime whether or not it was recorded.
    // The runtime's function does not return.
    findRuntimeThrow()(obj, tinfo, dest);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1

void ExceptionTracer::enable() {
    tracing.store(true);
}

// A prefix already listed is not added again. An empty prefix would match every type name and so
// suppress all recording.
void ExceptionTracer::ignore(std::string prefix) {
    for (const auto& p : ignoreList)
        if (p == prefix) return;
    ignoreList.push_back(std::move(prefix));
}

uint64_t ExceptionTracer::getExceptionCount() {
    return exceptionCount.load();
}

const std::string& ExceptionTracer::getLastExceptionMsg() {
    return threadRecord().msg;
}

const nlohmann::json& ExceptionTracer::getLastExceptionTrace() {
    return threadRecord().trace;
}

int ExceptionTracer::getStackAddress(stackInfo_st* info) {
    PhdrSearch search{info};
    return dl_iterate_phdr(phdrCallback, &search);
}

__attribute__((noinline)) std::string ExceptionTracer::getCaller(unsigned char depth) {
    // Index 0 is this function, 1 its caller, depth + 2 the caller wanted.
    // Counted in 8 bits, as the depth is.
    unsigned char wanted = depth + 2;
    // One more than the index, since the wanted frame must itself be captured: depth 0 gives index
    // 2 and needs 3 frames.
    unsigned char count = wanted + 1;
    void* frames[256];
    int n = backtrace(frames, count);
    if (n <= wanted) return "unknown";
    stackInfo_st info{frames[wanted], 0, nullptr};
    char buf[64];
    if (!getStackAddress(&info)) {
        snprintf(buf, sizeof buf, "%p", frames[wanted]);
        return buf;
    }
    snprintf(buf, sizeof buf, "%p", reinterpret_cast<void*>(info.offset));
    std::string result(buf);
    // The main program has an empty module name, so its callers appear as a bare offset.
    if (info.module && *info.module) result += std::string(" (") + info.module + ")";
    return result;
}

bool ExceptionTracer::logNested(const std::exception& e) {
    auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    if (!nested || !nested->nested_ptr()) return false;
    try {
        // Rethrowing is the only way to look at the cause. It does not pass through __cxa_throw,
        // so the thread's record survives.
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& inner) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, std::string("- because of: ") + inner.what());
        // Only the level whose own cause chain ends logs the record: for A caused by B caused by
        // C, the texts of B and C appear, then the record once.
        if (!logNested(inner)) {
            const std::string& last = getLastExceptionMsg();
            if (!last.empty()) QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, last);
        }
        return true;
    } catch (...) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "- because of: unknown exception type");
        return false;
    }
}
