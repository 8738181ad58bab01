#include "Util/Log.h"

#include "Util/LogChannel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

std::map<uint8_t, std::string> Log::_categories = {{0, "default"}, {1, "socket"}, {2, "db"}, {3, "util"}};
std::list<Log::channelList_t> Log::channels;
std::mutex Log::channelMutex;
const std::map<std::string, Log::level_t> Log::logLevelNames = {
    {"emerg", EMERG},     {"alert", ALERT},   {"crit", CRIT}, {"err", ERR},
    {"warning", WARNING}, {"notice", NOTICE}, {"info", INFO}, {"debug", DEBUG}};

namespace {
auto findChannel(LogChannel* channel) {
    return std::find_if(Log::channels.begin(), Log::channels.end(),
                        [channel](const Log::channelList_t& e) { return std::get<0>(e) == channel; });
}
}  // namespace

void Log::registerChannel(LogChannel* channel, level_t level, const std::list<uint8_t>& categories) {
    std::lock_guard<std::mutex> lock(channelMutex);
    channels.emplace_back(channel, level, categories);
}

void Log::updateChannel(LogChannel* channel, level_t level) {
    std::lock_guard<std::mutex> lock(channelMutex);
    auto it = findChannel(channel);
    if (it != channels.end()) std::get<1>(*it) = level;
}

void Log::unregisterChannel(LogChannel* channel) {
    std::lock_guard<std::mutex> lock(channelMutex);
    auto it = findChannel(channel);
    if (it != channels.end()) channels.erase(it);
}

void Log::log(level_t level, uint8_t category, const char* file, unsigned line, const char* msg) {
    std::lock_guard<std::mutex> lock(channelMutex);
    for (auto& [channel, chLevel, categories] : channels) {
        if (chLevel < level) continue;
        if (!categories.empty() &&
            std::find(categories.begin(), categories.end(), category) == categories.end())
            continue;
        if (!msg) throw std::logic_error("Log::log: null message");
        channel->log(level, file, line, std::string(msg));
    }
}

void Log::log(level_t level, uint8_t category, const char* file, unsigned line, const std::string& msg) {
    log(level, category, file, line, msg.c_str());
}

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
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log(level, category, file, line, buf);
}

void Log::logAt(level_t level, Category category, const char* file, unsigned line, const char* msg) {
    log(level, uint8_t(category), file, line, msg);
}

void Log::logAt(level_t level, Category category, const char* file, unsigned line, const std::string& msg) {
    log(level, uint8_t(category), file, line, msg.c_str());
}

void Log::logAtf(level_t level, Category category, const char* file, unsigned line, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log(level, uint8_t(category), file, line, buf);
}

const char* Log::levelName(level_t level) {
    static const char* const names[] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                        "WARNING", "NOTICE", "INFO", "DEBUG"};
    if (level < EMERG || level > DEBUG) return "";
    return names[level];
}

const std::string& Log::categoryName(uint8_t category) {
    return _categories[category];
}
