// libcurl is loaded on first use. The library defines the libcurl functions
// it calls; the first of them that needs libcurl opens it and takes its
// functions, and every call goes on to libcurl's own. libcurl pulls in some
// thirty libraries (TLS, Kerberos, LDAP, SSH, IDN): a program that never
// makes a transfer maps, relocates and initialises none of them.
//
// These definitions are not exported (exports.txt): they serve the library's
// own calls only.
//
// Threads: any thread may make the first call; the loading is done once,
// under a lock, and a failed load is not retried. Nothing is unloaded.
// The variadic three are declared by curl.h under other names: defined
// here, their last named parameter is an int (as the enum is passed), which
// va_start takes without promotion.
#define CURL_DISABLE_TYPECHECK
// curl.h thus declares these three under substitute names, which are used below just as types for
// decltype and are not called. Undefining the macros after the include frees the real names for
// the definitions further down.
#define curl_easy_setopt curlLibraryEasySetoptDeclared
#define curl_easy_getinfo curlLibraryEasyGetinfoDeclared
#define curl_multi_setopt curlLibraryMultiSetoptDeclared
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace {

// One pointer for each libcurl function that is forwarded. A new forwarder needs a field here, a
// lookup in curlLibraryOpen and a definition below.
struct CurlLibraryFunctions {
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_global_cleanup) globalCleanup;
    decltype(&::curl_version) version;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curlLibraryEasySetoptDeclared) easySetopt;
    decltype(&::curl_easy_perform) easyPerform;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curlLibraryEasyGetinfoDeclared) easyGetinfo;
    decltype(&::curl_easy_reset) easyReset;
    decltype(&::curl_easy_pause) easyPause;
    decltype(&::curl_easy_strerror) easyStrerror;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
    decltype(&::curl_multi_init) multiInit;
    decltype(&::curl_multi_add_handle) multiAddHandle;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle;
    decltype(&::curl_multi_info_read) multiInfoRead;
    decltype(&::curl_multi_cleanup) multiCleanup;
    decltype(&::curl_multi_strerror) multiStrerror;
    decltype(&::curl_multi_socket_action) multiSocketAction;
    decltype(&::curlLibraryMultiSetoptDeclared) multiSetopt;
    decltype(&::curl_multi_assign) multiAssign;
};

// mtx guards the loading and the two deferred fields. fn and loaded are written before tried is
// stored with release order, so a thread that reads tried as true with acquire order may read both
// without the lock.
struct CurlLibraryState {
    std::mutex mtx;
    // Becomes true after the first attempt whether it worked or not, which is what rules out a
    // retry.
    std::atomic<bool> tried{false};
    bool loaded = false;
    CurlLibraryFunctions fn{};
    // curl_global_init() calls made before libcurl was needed, done for real
    // right after loading it (a matching cleanup before that cancels one).
    int deferredInits = 0;
    // Holds the flags of the latest deferred call, and the replay uses them for all of the
    // deferred ones.
    long deferredFlags = CURL_GLOBAL_DEFAULT;
};

CurlLibraryState& curlLibraryState() {
    // A function-local static is built on first use, so a call made while other global objects are
    // being constructed finds it ready.
    static CurlLibraryState state;
    return state;
}

template <class F>
bool curlLibrarySymbol(void* handle, const char* name, F& out) {
    // F is deduced from the field passed in. The compiler cannot check that name matches it, so
    // the pairs in curlLibraryOpen must be kept right by hand.
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

bool curlLibraryOpen(CurlLibraryState& s) {
    // RTLD_LOCAL keeps libcurl's symbols out of the global scope, as they share their names with
    // the definitions below; dlsym reaches them through the handle. RTLD_NOW makes an unresolved
    // function fail the load here rather than surface in the middle of a transfer.
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return false;
    CurlLibraryFunctions& f = s.fn;
    // The chain stops at the first missing symbol. fn may then be partly filled, but the false
    // result leaves loaded false, so the table is not handed out.
    bool ok = curlLibrarySymbol(h, "curl_global_init", f.globalInit) &&
              curlLibrarySymbol(h, "curl_global_cleanup", f.globalCleanup) &&
              curlLibrarySymbol(h, "curl_version", f.version) &&
              curlLibrarySymbol(h, "curl_easy_init", f.easyInit) &&
              curlLibrarySymbol(h, "curl_easy_setopt", f.easySetopt) &&
              curlLibrarySymbol(h, "curl_easy_perform", f.easyPerform) &&
              curlLibrarySymbol(h, "curl_easy_cleanup", f.easyCleanup) &&
              curlLibrarySymbol(h, "curl_easy_getinfo", f.easyGetinfo) &&
              curlLibrarySymbol(h, "curl_easy_reset", f.easyReset) &&
              curlLibrarySymbol(h, "curl_easy_pause", f.easyPause) &&
              curlLibrarySymbol(h, "curl_easy_strerror", f.easyStrerror) &&
              curlLibrarySymbol(h, "curl_slist_append", f.slistAppend) &&
              curlLibrarySymbol(h, "curl_slist_free_all", f.slistFreeAll) &&
              curlLibrarySymbol(h, "curl_multi_init", f.multiInit) &&
              curlLibrarySymbol(h, "curl_multi_add_handle", f.multiAddHandle) &&
              curlLibrarySymbol(h, "curl_multi_remove_handle", f.multiRemoveHandle) &&
              curlLibrarySymbol(h, "curl_multi_info_read", f.multiInfoRead) &&
              curlLibrarySymbol(h, "curl_multi_cleanup", f.multiCleanup) &&
              curlLibrarySymbol(h, "curl_multi_strerror", f.multiStrerror) &&
              curlLibrarySymbol(h, "curl_multi_socket_action", f.multiSocketAction) &&
              curlLibrarySymbol(h, "curl_multi_setopt", f.multiSetopt) &&
              curlLibrarySymbol(h, "curl_multi_assign", f.multiAssign);
    if (!ok) {
        dlclose(h);
        return false;
    }
    // Runs with mtx held and before tried is set, so the pending initialisations are done before
    // another thread can reach libcurl. After two early inits and one early cleanup, globalInit is
    // called once here.
    for (; s.deferredInits > 0; --s.deferredInits) f.globalInit(s.deferredFlags);
    return true;
}

// libcurl's functions, loading it on the first call; null when it cannot
// be loaded.
const CurlLibraryFunctions* curlLibrary() {
    CurlLibraryState& s = curlLibraryState();
    // Once loading has been tried, a call costs one atomic read and no lock. The second test,
    // under the lock, stops a thread that waited for the first one from loading again.
    if (!s.tried.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (!s.tried.load(std::memory_order_relaxed)) {
            s.loaded = curlLibraryOpen(s);
            s.tried.store(true, std::memory_order_release);
        }
    }
    return s.loaded ? &s.fn : nullptr;
}

// Loaded already (without loading it).
const CurlLibraryFunctions* curlLibraryIfLoaded() {
    CurlLibraryState& s = curlLibraryState();
    // tried has to be read before loaded: the acquire read is what makes reading loaded without
    // the lock valid.
    return s.tried.load(std::memory_order_acquire) && s.loaded ? &s.fn : nullptr;
}

const char curlLibraryMissing[] = "libcurl could not be loaded";

}  // namespace

extern "C" {

// The parentheses around the name would keep a function-like macro of the same name from expanding
// here; the other non-variadic definitions are written the same way.
CURLcode(curl_global_init)(long flags) {
    CurlLibraryState& s = curlLibraryState();
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        // Counting under the mutex that also covers the loading means an init is either replayed
        // by curlLibraryOpen or passed on directly below, not both and not neither. CURLE_OK comes
        // back before it is known whether libcurl can be loaded; a failed load shows in later
        // calls.
        if (!s.tried.load(std::memory_order_relaxed)) {
            ++s.deferredInits;
            s.deferredFlags = flags;
            return CURLE_OK;
        }
    }
    // tried is true by now and is not reset, so this fetches the outcome of the load without
    // causing one.
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->globalInit(flags) : CURLE_FAILED_INIT;
}

void(curl_global_cleanup)(void) {
    CurlLibraryState& s = curlLibraryState();
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        if (!s.tried.load(std::memory_order_relaxed)) {
            // A surplus cleanup is ignored, so the count cannot go negative and swallow a later
            // init.
            if (s.deferredInits > 0) --s.deferredInits;
            return;
        }
    }
    if (const CurlLibraryFunctions* f = curlLibraryIfLoaded()) f->globalCleanup();
}

char*(curl_version)(void) {
    // The function returns a non-const char*, so the constant curlLibraryMissing cannot serve
    // here.
    static char missing[] = "libcurl could not be loaded";
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->version() : missing;
}

CURL*(curl_easy_init)(void) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->easyInit() : nullptr;
}

// The value's type follows from the option's number range, as in libcurl.
CURLcode curl_easy_setopt(CURL* curl, int optionNumber, ...) {
    const CurlLibraryFunctions* f = curlLibrary();
    if (f == nullptr) return CURLE_FAILED_INIT;
    const auto option = static_cast<CURLoption>(optionNumber);
    va_list ap;
    va_start(ap, optionNumber);
    CURLcode rc;
    // libcurl numbers its options in blocks of 10000 by type: CURLOPT_TIMEOUT_MS (155) is read as
    // a long, CURLOPT_URL (10002) as a pointer, CURLOPT_WRITEFUNCTION (20011) as a function
    // pointer, and blobs from 40000 as a pointer again. va_arg must name the type that was passed,
    // so callers have to give a numeric option a real long such as 1L, not an int.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = f->easySetopt(curl, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = f->easySetopt(curl, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = f->easySetopt(curl, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        rc = f->easySetopt(curl, option, va_arg(ap, curl_off_t));
    else
        rc = f->easySetopt(curl, option, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

CURLcode(curl_easy_perform)(CURL* curl) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->easyPerform(curl) : CURLE_FAILED_INIT;
}

void(curl_easy_cleanup)(CURL* curl) {
    // libcurl ignores a null handle too; leaving early avoids loading the library for nothing.
    if (curl == nullptr) return;
    if (const CurlLibraryFunctions* f = curlLibrary()) f->easyCleanup(curl);
}

// Every piece of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, int infoNumber, ...) {
    const CurlLibraryFunctions* f = curlLibrary();
    if (f == nullptr) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, infoNumber);
    // The pointer is passed through untouched. libcurl picks the type it writes from infoNumber,
    // so the caller's variable must match that.
    CURLcode rc = f->easyGetinfo(curl, static_cast<CURLINFO>(infoNumber), va_arg(ap, void*));
    va_end(ap);
    return rc;
}

void(curl_easy_reset)(CURL* curl) {
    if (const CurlLibraryFunctions* f = curlLibrary()) f->easyReset(curl);
}

CURLcode(curl_easy_pause)(CURL* curl, int bitmask) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->easyPause(curl, bitmask) : CURLE_FAILED_INIT;
}

const char*(curl_easy_strerror)(CURLcode code) {
    const CurlLibraryFunctions* f = curlLibrary();
    // When loading failed, a caller that turns CURLE_FAILED_INIT into text gets the actual cause.
    return f ? f->easyStrerror(code) : curlLibraryMissing;
}

struct curl_slist*(curl_slist_append)(struct curl_slist* list, const char* text) {
    const CurlLibraryFunctions* f = curlLibrary();
    // libcurl also reports a failed append with null, so callers need one test for both cases. The
    // old list then still belongs to the caller and has to be freed by it.
    return f ? f->slistAppend(list, text) : nullptr;
}

void(curl_slist_free_all)(struct curl_slist* list) {
    if (list == nullptr) return;
    if (const CurlLibraryFunctions* f = curlLibrary()) f->slistFreeAll(list);
}

CURLM*(curl_multi_init)(void) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->multiInit() : nullptr;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* curl) {
    const CurlLibraryFunctions* f = curlLibrary();
    // CURLMcode has no counterpart to CURLE_FAILED_INIT, so the multi functions report an
    // unloadable libcurl as CURLM_INTERNAL_ERROR.
    return f ? f->multiAddHandle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* curl) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->multiRemoveHandle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* queued) {
    const CurlLibraryFunctions* f = curlLibrary();
    // Null is also libcurl's normal answer when no message is left, so a loop that drains messages
    // simply ends if libcurl could not be loaded.
    return f ? f->multiInfoRead(multi, queued) : nullptr;
}

CURLMcode(curl_multi_cleanup)(CURLM* multi) {
    // Answers for a null handle without loading libcurl, but unlike curl_easy_cleanup it has a
    // result to return.
    if (multi == nullptr) return CURLM_BAD_HANDLE;
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->multiCleanup(multi) : CURLM_INTERNAL_ERROR;
}

const char*(curl_multi_strerror)(CURLMcode code) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->multiStrerror(code) : curlLibraryMissing;
}

CURLMcode(curl_multi_socket_action)(CURLM* multi, curl_socket_t s, int mask, int* running) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->multiSocketAction(multi, s, mask, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, int optionNumber, ...) {
    const CurlLibraryFunctions* f = curlLibrary();
    if (f == nullptr) return CURLM_INTERNAL_ERROR;
    const auto option = static_cast<CURLMoption>(optionNumber);
    va_list ap;
    va_start(ap, optionNumber);
    CURLMcode rc;
    // The same blocks as for the easy options, but with no blob branch, so numbers from
    // CURLOPTTYPE_OFF_T up are read as curl_off_t. CURLMOPT_SOCKETDATA (10002) goes through as a
    // pointer, CURLMOPT_SOCKETFUNCTION (20001) as a function pointer.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = f->multiSetopt(multi, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = f->multiSetopt(multi, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = f->multiSetopt(multi, option, va_arg(ap, void (*)()));
    else
        rc = f->multiSetopt(multi, option, va_arg(ap, curl_off_t));
    va_end(ap);
    return rc;
}

CURLMcode(curl_multi_assign)(CURLM* multi, curl_socket_t s, void* data) {
    const CurlLibraryFunctions* f = curlLibrary();
    return f ? f->multiAssign(multi, s, data) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
