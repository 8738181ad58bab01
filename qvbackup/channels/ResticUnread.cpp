/*
 * Turns restic's JSON error messages into a bounded list of unread files. Fed bytes are split into
 * lines, and each error's item is kept once or, past the limits, only counted. State builds up
 * until clear(); lines() only renders it.
 */
#include "channels/ResticUnread.h"

#include "Util/Json.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <cstring>

namespace Channels {

namespace {

const char* const notRead = " (could not be read: not stored)";

}  // namespace

void ResticUnread::feed(const char* data, size_t size) {
    input.feed(
        data, size, [this](const std::string& line) { takeLine(line); }, [this] { ++unnamed; });
}

void ResticUnread::clear() {
    input.clear();
    names.clear();
    shownBytes = unnamed = 0;
}

void ResticUnread::takeLine(const std::string& line) {
    if (line.find("\"error\"") == std::string::npos) return;
    // With exceptions off, malformed JSON gives a discarded value, which is no object and so is
    // ignored.
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("message_type", json()) != "error") return;
    const json item = message.value("item", json());
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
        ++unnamed;
        return;
    }
    // restic reports a file once while it counts and once while it stores.
    std::string name = item.get<std::string>();
    if (name.size() > maxNameBytes) name = name.substr(0, maxNameBytes) + "...";
    // Checked before the limits, so a kept name's repeat is not counted as unnamed.
    if (names.count(name) != 0) return;
    // Measured on the full path; lines() may show a shorter one.
    const size_t shown = Log::escape(name, true).size() + strlen(notRead);
    if (names.size() >= maxNames || shownBytes + shown > maxBytes) {
        ++unnamed;
        return;
    }
    shownBytes += shown;
    names.insert(std::move(name));
}

std::vector<std::string> ResticUnread::lines(const std::string& base) const {
    // The slash separates siblings: with base /home/a, /home/a/x shows as x, /home/ab/x stays
    // whole.
    const std::string below = base.ends_with('/') ? base : base + "/";
    std::vector<std::string> out;
    for (const std::string& name : names) {
        const std::string shown = below != "/" && name.starts_with(below) && name.size() > below.size()
                                      ? name.substr(below.size())
                                      : name;
        out.push_back(Log::escape(shown, true) + notRead);
    }
    // Without names the count is dropped; even empty input yields one line.
    if (unnamed > 0 && !names.empty())
        out.push_back(StringUtil::sprintf("... %zu more files", unnamed) + notRead);
    else if (names.empty())
        out.push_back(std::string("some files") + notRead);
    return out;
}

}  // namespace Channels
