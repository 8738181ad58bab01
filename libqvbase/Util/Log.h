#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

class LogChannel;

// Process-wide logging front end. Channels register themselves on
// construction; every message is handed to each channel whose level and
// categories admit it, in registration order, under one mutex.
//
// Every message reaches the channels as one line: control bytes and bytes
// that are not valid UTF-8 are written as \n, \t, \r or \xNN (line feeds
// at its end are dropped), so text from a peer can never forge a line or
// drive a terminal.
//
// All members may be called from any thread. A channel's own output must not
// log through Log (the registry mutex is held for the whole dispatch).
class Log {
public:
    // Syslog numbering: a smaller number is more severe.
    enum level_t : int {
        EMERG = 0,
        ALERT = 1,
        CRIT = 2,
        ERR = 3,
        WARNING = 4,
        NOTICE = 5,
        INFO = 6,
        DEBUG = 7
    };

    // The categories the system logs in; channels filter on their numbers.
    enum class Category : uint8_t { Default = 0, Socket = 1, Db = 2, Util = 3 };

    // channel (not owned), its least severe accepted level, its categories (empty: all)
    typedef std::tuple<LogChannel*, level_t, std::list<uint8_t>> channelList_t;

    static void registerChannel(LogChannel* channel, level_t level, const std::list<uint8_t>& categories);
    static void updateChannel(LogChannel* channel, level_t level);
    static void unregisterChannel(LogChannel* channel);

    // A null message throws std::logic_error once a channel would take it.
    static void log(level_t level, uint8_t category, const char* file, unsigned line, const char* msg);
    static void log(level_t level, uint8_t category, const char* file, unsigned line, const std::string& msg);
    // Output longer than 1023 characters is cut.
    static void logf(level_t level, uint8_t category, const char* file, unsigned line, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

    // What QV_LOG and QV_LOG_NOPOS call (a null file and line 0 give a line
    // without position). logAt takes the message as it is, so a '%' in
    // outside text is never read as a conversion; logAtf formats and cuts
    // output longer than 1023 characters, as logf.
    static void logAt(level_t level, Category category, const char* file, unsigned line, const char* msg);
    static void logAt(level_t level, Category category, const char* file, unsigned line,
                      const std::string& msg);
    static void logAtf(level_t level, Category category, const char* file, unsigned line, const char* fmt,
                       ...) __attribute__((format(printf, 5, 6)));

    // Whether any channel takes messages of this level and category: costly
    // debug output is built only then.
    static bool enabled(level_t level, Category category);

    // Text with control bytes and invalid UTF-8 escaped as described above,
    // and C1 controls, the Unicode line separators, the format characters
    // (Cf) and the fillers as "\uXXXX"; with escapeBackslash a "\" becomes "\\", so
    // the result reads back unambiguously.
    static std::string escape(std::string_view text, bool escapeBackslash = false);
    // Whether text holds a control character (C0, DEL, C1) or one of the
    // characters escape() writes as "\uXXXX": names that end up in files and
    // lines refuse them.
    static bool hasControl(std::string_view text);
    // One value from outside (a peer's name, a request line) for a log line:
    // escaped with backslashes, and longer than max bytes cut there, followed
    // by "... (N bytes)".
    static std::string value(std::string_view text, size_t max = 256);

    static const char* levelName(level_t level);
    // Unnamed categories get an empty name. Not locked: call it inside a
    // dispatch or while no other thread logs.
    static const std::string& categoryName(uint8_t category);

    static std::map<uint8_t, std::string> _categories;
    static std::list<channelList_t> channels;
    static std::mutex channelMutex;
    static const std::map<std::string, level_t> logLevelNames;
};

// The source file's name without its directories, so log lines do not depend
// on where the tree was built.
#ifdef __FILE_NAME__
#define QV_LOG_FILE __FILE_NAME__
#else
#define QV_LOG_FILE __FILE__
#endif

// Logs with the calling file and line. With one message argument the text is
// logged as it is: QV_LOG(Log::ERR, Log::Category::Default, e.what()); with
// more, the first is a printf format: QV_LOG(Log::INFO, Log::Category::Socket,
// "accept() failed (%d): %s", err, strerror(err)). A macro only because it
// must capture the caller's position.
// clang-format off
#define QV_LOG(level, category, msg, ...) \
    ::Log::logAt##__VA_OPT__(f)((level), (category), QV_LOG_FILE, __LINE__, (msg) __VA_OPT__(,) __VA_ARGS__)

// The same for the messages whose lines carry no source position.
#define QV_LOG_NOPOS(level, category, msg, ...) \
    ::Log::logAt##__VA_OPT__(f)((level), (category), nullptr, 0, (msg) __VA_OPT__(,) __VA_ARGS__)
// clang-format on
