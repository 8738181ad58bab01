#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

// A handle to a compiled PCRE2 pattern (8-bit). Compiled code lives in one
// process-wide cache shared by every handle and thread, so making a RegEx for a
// pattern seen before costs a lookup, not a compile. Matching takes no lock:
// plain matches use match data of the calling thread (made on its first plain
// match, no allocation after that), matchGet() and replace() their own. Every
// match runs on the calling thread's JIT stack, made on its first match and
// freed by its thread's exit or cleanup(). Any thread may use any RegEx at the
// same time; a Matches belongs to one thread at a time. Errors are
// std::runtime_error.
class RegEx {
public:
    using Flags = unsigned int;
    static constexpr Flags MULTILINE = 1;
    static constexpr Flags CASELESS = 2;
    static constexpr Flags DOTALL = 4;

    // The result of one match with its groups. Holds its own match data; the
    // subject is a copy when given as a string and borrowed (the caller keeps
    // it alive) when given as a buffer.
    class Matches {
    public:
        Matches(const pcre2_real_code_8* code, std::string subject);
        Matches(const pcre2_real_code_8* code, const char* subject, unsigned long length);
        Matches(Matches&& o) noexcept;
        Matches& operator=(Matches&& o) noexcept;
        Matches(const Matches&) = delete;
        Matches& operator=(const Matches&) = delete;
        ~Matches();

        void swap(Matches& o) noexcept;
        explicit operator bool() const { return _matched; }
        // Offset pairs set: one more than the highest group that took part.
        unsigned long size() const { return _count; }
        // Group i (0: the whole match); empty for a group that did not take
        // part. Throws std::out_of_range "match idx out of range" when the
        // match failed or i >= size().
        std::string operator[](unsigned long i) const;
        // Start and end offset of group i, both PCRE2_UNSET for a group that did
        // not take part; throws as operator[].
        std::pair<std::size_t, std::size_t> get(unsigned long i) const;
        // Frees the match data now instead of in the destructor.
        void cleanup();

    private:
        friend class RegEx;
        const char* subjectData() const { return _subject ? _subject : _copy.data(); }
        std::size_t subjectLength() const { return _subject ? _length : _copy.size(); }
        const std::size_t* ovector() const;

        bool _matched = false;
        std::string _copy;
        const char* _subject = nullptr;
        std::size_t _length = 0;
        pcre2_real_match_data_8* _md = nullptr;
        mutable const std::size_t* _ovector = nullptr;
        unsigned long _count = 0;
    };

    // Throws "PCRE error in '<pattern>' (pos. <offset>): <message>" when the
    // pattern does not compile; nothing is cached then.
    RegEx(char const* pattern, Flags flags);
    RegEx(const std::string& pattern, Flags flags);
    RegEx(const RegEx& o);
    RegEx(RegEx&& o) noexcept;
    RegEx& operator=(const RegEx& o);
    RegEx& operator=(RegEx&& o) noexcept;
    ~RegEx();

    // Frees the cache when no RegEx is alive (else leaves it intact), and the
    // calling thread's match data and JIT stack in every case. Any thread.
    static void cleanup();

    // The most a thread's JIT stack grows to (address space, mapped as
    // used): room for the shipped log rules on a 64 KiB line whatever the
    // line holds. A match that needs more runs again in the interpreter.
    static constexpr std::size_t jitStackMax = 8 * 1024 * 1024;
    // Matches, since the start, that overran the JIT's stack and were run
    // again by the interpreter (all threads).
    static unsigned long interpreterRetries();

    // Match errors (match or depth limit, bad start offset) throw "PCRE error
    // <message> (<code>) (<pattern>)", running out of memory "Out of memory
    // (<pattern>)"; no match and partial or invalid UTF input give false.
    bool match(char const* subject, unsigned long length, unsigned long start) const;
    bool match(const std::string& subject, unsigned long start) const;
    // With the caller's match data; count (may be null) receives the number of
    // offset pairs set.
    bool match(char const* subject, unsigned long length, pcre2_real_match_data_8* md, unsigned long start,
               unsigned long* count) const;

    Matches matchGet(std::string subject, unsigned long start) const;
    Matches matchGet(char const* subject, unsigned long length, unsigned long start) const;

    // PCRE2 substitution syntax ($1, ${1}, ${name}, $$). Returns the number of
    // substitutions; the subject is untouched on error (thrown as for match).
    int replace(std::string& subject, const std::string& replacement, bool all) const;
    // One substitution from *offset (0 when null), the match going into m (which
    // then holds the subject as it was before). When one was made, *offset is
    // set just behind the inserted text; otherwise it is left as it was.
    bool replace(std::string& subject, const std::string& replacement, Matches& m,
                 unsigned long* offset) const;

private:
    friend struct RegExTestAccess;  // lets tests hold the cache lock

    struct Key {
        std::string pattern;
        Flags flags;
    };
    struct KeyView {
        const char* pattern;
        Flags flags;
    };
    struct KeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            int c = compare(text(a), text(b));
            return c < 0 || (c == 0 && a.flags < b.flags);
        }
        static const char* text(const Key& k) { return k.pattern.c_str(); }
        static const char* text(const KeyView& k) { return k.pattern; }
        static int compare(const char* a, const char* b);
    };
    using Cache = std::map<Key, pcre2_real_code_8*, KeyLess>;

    std::string errorText(int code) const;

    // Never destroyed, so threads still matching during exit find their code.
    static Cache& _pcreCache;
    static std::mutex _mtx;
    static std::atomic<long> _refCount;

    const char* _pattern = nullptr;
    pcre2_real_code_8* _code = nullptr;
};
