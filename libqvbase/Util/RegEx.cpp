#include "Util/RegEx.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// Match data for plain matches, one pair of offsets (the whole match), made on
// a thread's first plain match and kept for the thread's life.
struct MatchDataGuard {
    pcre2_match_data* md = nullptr;
    pcre2_match_data* get() {
        if (!md) {
            md = pcre2_match_data_create(1, nullptr);
            if (!md) throw std::bad_alloc();
        }
        return md;
    }
    void reset() {
        pcre2_match_data_free(md);  // takes null
        md = nullptr;
    }
    ~MatchDataGuard() { reset(); }
};

thread_local MatchDataGuard threadMatchData;

template <typename T, void (*F)(T*)>
struct PcreDeleter {
    void operator()(T* p) const { F(p); }
};
template <typename T, void (*F)(T*)>
using PcrePtr = std::unique_ptr<T, PcreDeleter<T, F>>;

// The JIT's own stack (32 KiB by default) runs out on a long subject, such
// as a log line with an address of a few thousand characters: the match
// then starts again in the interpreter at a hundred times the cost. Each
// thread gets a match context with a stack big enough for the longest
// subject RegEx::jitSubjectMax names, made on its first match; its pages are
// mapped as the JIT touches them, so a thread that matches short subjects
// only spends no more memory than before.
struct JitContext {
    PcrePtr<pcre2_jit_stack, pcre2_jit_stack_free> stack;
    PcrePtr<pcre2_match_context, pcre2_match_context_free> context;
    bool made = false;

    pcre2_match_context* get() {
        if (!made) {
            made = true;
            // Without a JIT or on failure: no context, the default stack.
            stack.reset(pcre2_jit_stack_create(32 * 1024, RegEx::jitStackMax, nullptr));
            if (stack) context.reset(pcre2_match_context_create(nullptr));
            if (context) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
        }
        return context.get();
    }
    void reset() {
        context.reset();
        stack.reset();
        made = false;
    }
};

thread_local JitContext threadJit;

std::atomic<unsigned long> interpreterRetries{0};

std::string pcreMessage(int code, std::size_t max) {
    std::string buf(max, '\0');
    int n = pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR*>(buf.data()), buf.size());
    buf.resize(n < 0 ? std::strlen(buf.c_str()) : static_cast<std::size_t>(n));
    return buf;
}

pcre2_match_data* newMatchData(const pcre2_code* code) {
    // A moved-from RegEx has no code; its match then fails with PCRE2's error.
    pcre2_match_data* md =
        code ? pcre2_match_data_create_from_pattern(code, nullptr) : pcre2_match_data_create(1, nullptr);
    if (!md) throw std::bad_alloc();
    return md;
}

}  // namespace

RegEx::Cache& RegEx::_pcreCache = *new RegEx::Cache;
std::mutex RegEx::_mtx;
std::atomic<long> RegEx::_refCount{0};

int RegEx::KeyLess::compare(const char* a, const char* b) {
    return std::strcmp(a, b);
}

RegEx::RegEx(char const* pattern, Flags flags) {
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = _pcreCache.find(KeyView{pattern, flags});
    if (it == _pcreCache.end()) {
        uint32_t options = 0;
        if (flags & MULTILINE) options |= PCRE2_MULTILINE;
        if (flags & CASELESS) options |= PCRE2_CASELESS;
        if (flags & DOTALL) options |= PCRE2_DOTALL;
        int err = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                         options, &err, &offset, nullptr);
        if (!code)
            throw std::runtime_error(std::string("PCRE error in '") + pattern + "' (pos. " +
                                     std::to_string(offset) + "): " + pcreMessage(err, 256));
        // Machine code where the library has a JIT for this host: matches
        // then cost a fraction of the interpreter's. A library without one,
        // or a pattern it cannot take, leaves the interpreter.
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        try {
            it = _pcreCache.emplace(Key{pattern, flags}, code).first;
        } catch (...) {
            pcre2_code_free(code);
            throw;
        }
    }
    _pattern = it->first.pattern.c_str();
    _code = it->second;
    ++_refCount;
}

RegEx::RegEx(const std::string& pattern, Flags flags) : RegEx(pattern.c_str(), flags) {}

RegEx::RegEx(const RegEx& o) : _pattern(o._pattern), _code(o._code) {
    ++_refCount;
}

RegEx::RegEx(RegEx&& o) noexcept : _pattern(o._pattern), _code(o._code) {
    o._pattern = nullptr;
    o._code = nullptr;
    ++_refCount;
}

RegEx& RegEx::operator=(const RegEx& o) {
    _pattern = o._pattern;
    _code = o._code;
    return *this;
}

RegEx& RegEx::operator=(RegEx&& o) noexcept {
    std::swap(_pattern, o._pattern);
    std::swap(_code, o._code);
    return *this;
}

RegEx::~RegEx() {
    --_refCount;
}

void RegEx::cleanup() {
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (_refCount == 0) {
            for (auto& entry : _pcreCache) pcre2_code_free(entry.second);
            _pcreCache.clear();
        }
    }
    threadMatchData.reset();
    threadJit.reset();
}

unsigned long RegEx::interpreterRetries() {
    return ::interpreterRetries.load(std::memory_order_relaxed);
}

std::string RegEx::errorText(int code) const {
    return "PCRE error " + pcreMessage(code, 120) + " (" + std::to_string(code) + ") (" +
           (_pattern ? _pattern : "") + ")";
}

bool RegEx::match(char const* subject, unsigned long length, pcre2_real_match_data_8* md, unsigned long start,
                  unsigned long* count) const {
    int rc = pcre2_match(_code, reinterpret_cast<PCRE2_SPTR>(subject), length, start, 0, md, threadJit.get());
    // A subject beyond what the JIT's stack holds: the interpreter keeps its
    // state on the heap within its own limits, so it is still matched.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        ::interpreterRetries.fetch_add(1, std::memory_order_relaxed);
        rc = pcre2_match(_code, reinterpret_cast<PCRE2_SPTR>(subject), length, start, PCRE2_NO_JIT, md,
                         nullptr);
    }
    if (rc >= 0) {
        // 0: the match data had no room for every group; still a match
        if (count) *count = rc;
        return true;
    }
    if (rc <= PCRE2_ERROR_NOMATCH && rc >= PCRE2_ERROR_UTF8_ERR21) return false;
    if (rc == PCRE2_ERROR_NOMEMORY)
        throw std::runtime_error(std::string("Out of memory (") + (_pattern ? _pattern : "") + ")");
    throw std::runtime_error(errorText(rc));
}

bool RegEx::match(char const* subject, unsigned long length, unsigned long start) const {
    return match(subject, length, threadMatchData.get(), start, nullptr);
}

bool RegEx::match(const std::string& subject, unsigned long start) const {
    return match(subject.data(), subject.size(), start);
}

RegEx::Matches RegEx::matchGet(std::string subject, unsigned long start) const {
    Matches m(_code, std::move(subject));
    m._matched = match(m.subjectData(), m.subjectLength(), m._md, start, &m._count);
    return m;
}

RegEx::Matches RegEx::matchGet(char const* subject, unsigned long length, unsigned long start) const {
    Matches m(_code, subject, length);
    m._matched = match(subject, length, m._md, start, &m._count);
    return m;
}

int RegEx::replace(std::string& subject, const std::string& replacement, bool all) const {
    std::string out(subject.size(), '\0');
    uint32_t options = PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | (all ? PCRE2_SUBSTITUTE_GLOBAL : 0);
    for (;;) {
        PCRE2_SIZE outLength = out.size();
        int rc =
            pcre2_substitute(_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                             nullptr, threadJit.get(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                             replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLength);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(outLength);  // the length asked for, room for the terminator included
            continue;
        }
        if (rc < 0) throw std::runtime_error(errorText(rc));
        if (rc > 0) {
            out.resize(outLength);
            subject.swap(out);
        }
        return rc;
    }
}

bool RegEx::replace(std::string& subject, const std::string& replacement, Matches& m,
                    unsigned long* offset) const {
    if (!m._md) m._md = newMatchData(_code);
    m._ovector = nullptr;
    std::string out(subject.size(), '\0');
    PCRE2_SIZE start = offset ? *offset : 0;
    for (;;) {
        PCRE2_SIZE outLength = out.size();
        int rc = pcre2_substitute(_code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                                  PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, m._md, threadJit.get(),
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLength);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(outLength);
            continue;
        }
        if (rc < 0) throw std::runtime_error(errorText(rc));
        if (rc == 0) {
            m._matched = false;
            m._count = 0;
            return false;
        }
        out.resize(outLength);
        // The match data now describe the substitution's match in the old
        // subject; the result keeps that subject so its groups stay right.
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m._md);
        uint32_t pairs = pcre2_get_ovector_count(m._md);
        unsigned long count = 0;
        for (uint32_t i = 0; i < pairs; ++i)
            if (ov[2 * i] != PCRE2_UNSET) count = i + 1;
        if (offset) *offset = ov[1] + out.size() - subject.size();
        subject.swap(out);
        m._copy = std::move(out);
        m._subject = nullptr;
        m._length = 0;
        m._matched = true;
        m._count = count;
        return true;
    }
}

RegEx::Matches::Matches(const pcre2_real_code_8* code, std::string subject)
    : _copy(std::move(subject)), _md(newMatchData(code)) {}

RegEx::Matches::Matches(const pcre2_real_code_8* code, const char* subject, unsigned long length)
    : _subject(subject), _length(length), _md(newMatchData(code)) {
    // an empty borrowed buffer may come as null; keep it distinguishable from an owned copy
    if (!_subject) _subject = "";
}

RegEx::Matches::Matches(Matches&& o) noexcept
    : _matched(o._matched),
      _copy(std::move(o._copy)),
      _subject(o._subject),
      _length(o._length),
      _md(o._md),
      _ovector(o._ovector),
      _count(o._count) {
    o._md = nullptr;
    o._ovector = nullptr;
    o._matched = false;
    o._count = 0;
}

RegEx::Matches& RegEx::Matches::operator=(Matches&& o) noexcept {
    if (this != &o) {
        cleanup();
        Matches tmp(std::move(o));
        swap(tmp);
    }
    return *this;
}

RegEx::Matches::~Matches() {
    cleanup();
}

void RegEx::Matches::swap(Matches& o) noexcept {
    std::swap(_matched, o._matched);
    _copy.swap(o._copy);
    std::swap(_subject, o._subject);
    std::swap(_length, o._length);
    std::swap(_md, o._md);
    std::swap(_ovector, o._ovector);
    std::swap(_count, o._count);
}

void RegEx::Matches::cleanup() {
    pcre2_match_data_free(_md);
    _md = nullptr;
    _ovector = nullptr;
}

const std::size_t* RegEx::Matches::ovector() const {
    if (!_ovector) _ovector = pcre2_get_ovector_pointer(_md);
    return _ovector;
}

std::pair<std::size_t, std::size_t> RegEx::Matches::get(unsigned long i) const {
    if (!_matched || i >= _count || !_md) throw std::out_of_range("match idx out of range");
    const std::size_t* ov = ovector();
    return {ov[2 * i], ov[2 * i + 1]};
}

std::string RegEx::Matches::operator[](unsigned long i) const {
    auto [from, to] = get(i);
    if (from == PCRE2_UNSET) return std::string();
    return std::string(subjectData() + from, to - from);
}
