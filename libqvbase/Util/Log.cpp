/*
 * Filters log messages, turns each into one printable line and passes it to the registered
 * channels. The log and logAt variants all end in dispatch(), which holds channelMutex from the
 * first filter test to the last channel's output and escapes the text at most once. The escaping
 * rests on a strict UTF-8 decoder: valid, visible characters pass through and the rest become
 * backslash sequences. Registration, level changes and enabled() take the same mutex, so the
 * channel list does not change during a dispatch.
 */
#include "Util/Log.h"

#include "Util/LogChannel.h"
#include "Util/UnicodeFormatTable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

std::map<uint8_t, std::string> Log::_categories = {{0, "default"}, {1, "socket"}, {2, "db"}, {3, "util"}};
std::list<Log::channelList_t> Log::channels;
std::mutex Log::channelMutex;
const std::map<std::string, Log::level_t> Log::logLevelNames = {
    {"emerg", EMERG},     {"alert", ALERT},   {"crit", CRIT}, {"err", ERR},
    {"warning", WARNING}, {"notice", NOTICE}, {"info", INFO}, {"debug", DEBUG}};

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when there is
// none; its code point goes to *point.
size_t utf8Sequence(const unsigned char* p, size_t n, unsigned* point) {
    // The lead byte gives the length, the payload bits and the smallest code point that needs that
    // length. 0xC0 and 0xC1 are left out because they could only start overlong forms.
    const unsigned char c = p[0];
    size_t len;
    unsigned min;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Keeps the loop below from reading past the end when the text stops inside a character.
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 A8 starts with 0x2, becomes 0x80 and ends as
        // 0x2028.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    *point = cp;
    return len;
}

// Valid characters that still break a line for some reader (C1 controls,
// NEL, the Unicode line and paragraph separators), or show nothing yet
// change what a reader sees: the whole format category (bidirectional
// embeddings, overrides, isolates and marks, soft hyphen, zero-width
// joiners, tags, ...) and the fillers, so "alice" and "al\u00adice" never
// look alike.
bool breaksText(unsigned cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || UnicodeFormatTable::contains(cp);
}

// Quick test that lets dispatch() copy ordinary ASCII without the character-by-character work of
// escape(). Tabs, inner line feeds and non-ASCII bytes all take the slow path.
bool plain(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

// The caller must hold channelMutex for as long as it uses the returned iterator.
auto findChannel(LogChannel* channel) {
    return std::find_if(Log::channels.begin(), Log::channels.end(),
                        [channel](const Log::channelList_t& e) { return std::get<0>(e) == channel; });
}

// msg may be null: an error once a channel takes it.
void dispatch(Log::level_t level, uint8_t category, const char* file, unsigned line, const char* msg,
              size_t length) {
    std::lock_guard<std::mutex> lock(Log::channelMutex);
    std::string text;
    bool made = false;
    for (auto& [channel, chLevel, categories] : Log::channels) {
        // A larger number is less severe: a channel at WARNING (4) takes ERR (3) and skips INFO
        // (6).
        if (chLevel < level) continue;
        if (!categories.empty() &&
            std::find(categories.begin(), categories.end(), category) == categories.end())
            continue;
        // Tested after the filters, so a null message that no channel wants passes without an
        // exception.
        if (!msg) throw std::logic_error("Log::log: null message");
        if (!made) {
            // Built once, for the first channel that takes the message.
            std::string_view raw(msg, length);
            while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
            text = plain(raw) ? std::string(raw) : Log::escape(raw);
            made = true;
        }
        // Still under the mutex, so unregisterChannel() on another thread waits until this call
        // returns.
        channel->log(level, file, line, text);
    }
}

}  // namespace

void Log::registerChannel(LogChannel* channel, level_t level, const std::list<uint8_t>& categories) {
    std::lock_guard<std::mutex> lock(channelMutex);
    channels.emplace_back(channel, level, categories);
}

void Log::updateChannel(LogChannel* channel, level_t level) {
    std::lock_guard<std::mutex> lock(channelMutex);
    auto it = findChannel(channel);
    // A channel that is not registered is ignored without an error.
    if (it != channels.end()) std::get<1>(*it) = level;
}

void Log::unregisterChannel(LogChannel* channel) {
    std::lock_guard<std::mutex> lock(channelMutex);
    auto it = findChannel(channel);
    if (it != channels.end()) channels.erase(it);
}

std::string Log::escape(std::string_view text, bool escapeBackslash) {
    std::string out;
    out.reserve(text.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            // Keeps a real backslash followed by "n" (written as two backslashes and "n") distinct
            // from a line feed (written as one backslash and "n").
            if (c == '\\' && escapeBackslash) out += '\\';
            out += char(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            unsigned cp = 0;
            // The length is 0 for an invalid sequence. Then only the current byte is escaped below
            // and decoding resumes at the next one, so a cut-off E2 80 gives \xe2\x80.
            const size_t len = utf8Sequence(p + i, n - i, &cp);
            if (len && !breaksText(cp)) {
                out.append(text.data() + i, len);
                i += len;
                continue;
            }
            if (len) {
                char u[8];
                snprintf(u, sizeof u, "\\u%04x", cp);
                out += u;
                i += len;
                continue;
            }
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                static const char hex[] = "0123456789abcdef";
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        ++i;
    }
    return out;
}

bool Log::hasControl(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7F) return true;
        unsigned cp = 0;
        const size_t len = c >= 0x80 ? utf8Sequence(p + i, text.size() - i, &cp) : 0;
        if (len && breaksText(cp)) return true;
        // A byte that does not decode is stepped over singly and does not count as a control
        // character here, although escape() would write it as \xNN.
        i += len ? len : 1;
    }
    return false;
}

std::string Log::value(std::string_view text, size_t max) {
    // The limit counts bytes of the input, not of the escaped result, which can be longer.
    if (text.size() <= max) return escape(text, true);
    // Cut at a character's start, so the cut itself adds no escape.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return escape(text.substr(0, cut), true) + "... (" + std::to_string(text.size()) + " bytes)";
}

void Log::log(level_t level, uint8_t category, const char* file, unsigned line, const char* msg) {
    dispatch(level, category, file, line, msg, msg ? strlen(msg) : 0);
}

void Log::log(level_t level, uint8_t category, const char* file, unsigned line, const std::string& msg) {
    // The whole text: a NUL from outside shows as \x00 instead of cutting it.
    dispatch(level, category, file, line, msg.data(), msg.size());
}

// The tests must stay the same as in dispatch(); otherwise callers would skip output that a
// channel wants, or build output that no channel takes.
bool Log::enabled(level_t level, Category category) {
    std::lock_guard<std::mutex> lock(channelMutex);
    for (auto& [channel, chLevel, categories] : channels) {
        if (chLevel < level) continue;
        if (categories.empty() ||
            std::find(categories.begin(), categories.end(), uint8_t(category)) != categories.end())
            return true;
    }
    return false;
}

void Log::logf(level_t level, uint8_t category, const char* file, unsigned line, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // If the cut at 1023 bytes falls inside a multi-byte character, the bytes left of it are no
    // longer valid UTF-8 and appear as \xNN in the line.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log(level, category, file, line, buf);
}

void Log::logAt(level_t level, Category category, const char* file, unsigned line, const char* msg) {
    log(level, uint8_t(category), file, line, msg);
}

void Log::logAt(level_t level, Category category, const char* file, unsigned line, const std::string& msg) {
    log(level, uint8_t(category), file, line, msg);
}

void Log::logAtf(level_t level, Category category, const char* file, unsigned line, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The formatted text goes on as a plain message, so a '%' that came in through an argument is
    // not interpreted again.
    log(level, uint8_t(category), file, line, buf);
}

const char* Log::levelName(level_t level) {
    static const char* const names[] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                        "WARNING", "NOTICE", "INFO", "DEBUG"};
    // The names are indexed by the enum's values, so the array must follow their order; a number
    // outside the range gives an empty string.
    if (level < EMERG || level > DEBUG) return "";
    return names[level];
}

const std::string& Log::categoryName(uint8_t category) {
    // operator[] inserts an empty name for an unknown number, so even this lookup can change the
    // map. References to map elements stay valid when others are inserted.
    return _categories[category];
}
