#include "client/commands/AuthorizedKey.h"

#include "Util/Base64.h"
#include "Util/Hash.h"
#include "Util/StringUtil.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

using json = nlohmann::json;

const std::vector<std::string> AuthorizedKey::multiValueOptions = {"environment", "from", "permitlisten",
                                                                   "permitopen"};

namespace {

// Key types whose lines carry no options field, tested as plain prefixes in
// this order.
const std::array<const char*, 8> keyTypes = {
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "ssh-ed25519",
    "ssh-dss",
    "ssh-rsa",
};

bool isCollected(const std::string& name) {
    const auto& names = AuthorizedKey::multiValueOptions;
    return name != "from" && std::find(names.begin(), names.end(), name) != names.end();
}

void refuseLineBreaks(const std::string& text, const char* what) {
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument(std::string("line break or NUL in authorized_keys ") + what);
}

// Where the options field ends: the first space or tab outside double
// quotes (sshd ends it at either, so a tab cannot hide a key). As
// sshd reads it, a quote right after a backslash is escaped and does not
// toggle, whatever stands before the backslash.
size_t optionsEnd(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            return i;
        }
    }
    return std::string::npos;
}

// A quoted value as sshd writes it back: inside the quotes only \" is an
// escape; every other backslash is itself.
std::string quoteValue(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (char c : value) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The value of a name=value item: a value in double quotes loses them and
// its \" escapes, as sshd reads it; a bare one (hand-written) only loses
// stray quotes at its ends.
std::string readValue(std::string value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        out.reserve(value.size());
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            if (value[i] == '\\' && i + 2 < value.size() && value[i + 1] == '"') ++i;
            out += value[i];
        }
        return out;
    }
    StringUtil::trim(value, "\"");
    return value;
}

[[noreturn]] void beyondBounds() {
    throw std::invalid_argument("entry beyond its bounds");
}

std::vector<std::string> plainSplit(const std::string& text, char separator, size_t maxPieces) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (size_t at; (at = text.find(separator, begin)) != std::string::npos; begin = at + 1) {
        if (pieces.size() + 1 >= maxPieces) beyondBounds();
        pieces.push_back(text.substr(begin, at - begin));
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

// sshd's option names; anything else (a blank above all) would let the rest
// of the name be read as the key.
void refuseOptionName(const std::string& name) {
    bool ok = !name.empty();
    for (char c : name)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    if (!ok) throw std::invalid_argument("invalid option name in authorized_keys json");
}

// A value ending in a backslash cannot be quoted the way sshd reads it: the
// closing quote would count as escaped.
void refuseOptionValue(const std::string& value) {
    refuseLineBreaks(value, "option value");
    if (!value.empty() && value.back() == '\\')
        throw std::invalid_argument("authorized_keys option value ends in a backslash");
}

// A value the line form has no text for would be dropped, and the key
// stored without the restriction the panel asked for: a text, a flag, and
// texts in an array where the name collects values.
void refuseOptionType(const std::string& name, const json& option) {
    bool ok = option.is_string() || option.is_boolean() || option.is_null();
    if (option.is_array() && (name == "from" || isCollected(name))) {
        ok = true;
        for (const json& element : option) ok = ok && element.is_string();
    }
    if (!ok)
        throw std::invalid_argument("authorized_keys option '" + name + "' must be a " +
                                    (name == "from" || isCollected(name)
                                         ? "string, a boolean or an array of strings"
                                         : "string or a boolean") +
                                    ", not " + option.type_name());
}

// The bounds of what one line may hold, as its reading applies them: each
// value, the patterns of "from" (and their joined value), and the options of
// the line, each collected value counted (items counts across the options).
void refuseOptionSize(const std::string& name, const json& option, size_t& items) {
    auto refuse = [](const std::string& what) {
        throw std::invalid_argument("authorized_keys option " + what);
    };
    size_t values = 1;
    size_t joined = 0;
    if (option.is_array()) {
        values = option.size();
        for (const json& element : option) {
            const size_t size = element.get_ref<const std::string&>().size();
            if (size > AuthorizedKey::maxValueBytes) refuse("'" + name + "' has a value over 8192 bytes");
            joined += size + 1;
        }
    } else if (option.is_string()) {
        joined = option.get_ref<const std::string&>().size();
        if (joined > AuthorizedKey::maxValueBytes) refuse("'" + name + "' has a value over 8192 bytes");
    }
    if (name == "from") {
        const size_t patterns = option.is_string()
                                    ? std::count(option.get_ref<const std::string&>().begin(),
                                                 option.get_ref<const std::string&>().end(), ',') +
                                          1
                                    : values;
        if (patterns > AuthorizedKey::maxPatterns) refuse("'from' has more than 256 patterns");
        if (joined > AuthorizedKey::maxValueBytes) refuse("'from' has a value over 8192 bytes");
        values = 1;
    }
    items += values;
    if (items > AuthorizedKey::maxOptions) refuse("count over 64");
}

}  // namespace

std::vector<std::string> splitOutsideQuotes(const std::string& text, char separator, size_t maxPieces) {
    std::vector<std::string> pieces;
    char quote = 0;
    size_t begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == 0) {
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '\\') {
                if (i + 1 < text.size()) ++i;
            } else if (c == separator) {
                if (pieces.size() + 1 >= maxPieces) beyondBounds();
                pieces.push_back(text.substr(begin, i - begin));
                begin = i + 1;
            }
        } else if (c == '\\') {
            // Inside double quotes only \" is an escape, as sshd reads it.
            if (i + 1 == text.size()) break;
            if (quote == '\'' || text[i + 1] == '"') ++i;
        } else if (c == quote) {
            quote = 0;
        }
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

bool AuthorizedKey::startsWithOptions(const std::string& text) {
    // The type is the line's whole first word, as sshd reads it: an option
    // whose name begins like a type is still an option.
    const std::string word = text.substr(0, text.find_first_of(" \t"));
    for (const std::string type : keyTypes) {
        const size_t at = type.find('@');
        const std::string certificate = at == std::string::npos
                                            ? type + "-cert-v01@openssh.com"
                                            : type.substr(0, at) + "-cert-v01" + type.substr(at);
        if (word == type || word == certificate) return false;
    }
    return true;
}

AuthorizedKey AuthorizedKey::fromLine(std::string line, std::string comment) {
    AuthorizedKey entry;
    StringUtil::trim(line, " \t\n\f\r\v");
    StringUtil::trim(comment, " \t\n\f\r\v");
    entry._comment = std::move(comment);
    if (line.size() > maxLineBytes) beyondBounds();
    if (!startsWithOptions(line)) {
        entry._key = std::move(line);
        return entry;
    }
    const size_t end = optionsEnd(line);
    if (end == std::string::npos) throw std::invalid_argument("options separator not found: " + line);
    entry._key = line.substr(end + 1);
    json options = json::object();
    for (const std::string& item : splitOutsideQuotes(line.substr(0, end), ',', maxOptions)) {
        std::vector<std::string> parts = splitOutsideQuotes(item, '=', 3);
        if (parts.size() > 2) throw std::invalid_argument("options entry formated invalid");
        const std::string& name = parts[0];
        // The same name as a flag and with values cannot be held in one
        // value without losing one of them: the line is not an entry.
        if (parts.size() == 1) {
            if (options.contains(name) && !options[name].is_boolean())
                throw std::invalid_argument("options entry formated invalid");
            options[name] = true;
            continue;
        }
        std::string value = readValue(std::move(parts[1]));
        if (value.size() > maxValueBytes) beyondBounds();
        if (name == "from") {
            // sshd splits the patterns at every comma: quotes mean nothing
            // inside them.
            options[name] = plainSplit(value, ',', maxPatterns);
        } else if (isCollected(name)) {
            if (!options.contains(name)) options[name] = json::array();
            if (!options[name].is_array()) throw std::invalid_argument("options entry formated invalid");
            options[name].push_back(std::move(value));
        } else {
            options[name] = std::move(value);
        }
    }
    entry._options = std::move(options);
    return entry;
}

AuthorizedKey AuthorizedKey::fromJson(const json& value) {
    if (!value.is_object() || !value.contains("key"))
        throw std::invalid_argument("'key' not found in authorized_keys json");
    AuthorizedKey entry;
    entry._key = value["key"].get<std::string>();
    refuseLineBreaks(entry._key, "key");
    if (entry._key.size() > maxLineBytes)
        throw std::invalid_argument("authorized_keys key longer than " + std::to_string(maxLineBytes) +
                                    " bytes");
    if (value.contains("comment")) {
        entry._comment = value["comment"].get<std::string>();
        refuseLineBreaks(entry._comment, "comment");
    }
    if (value.contains("options")) entry._options = value["options"];
    if (!entry._options.is_null() && !entry._options.is_object())
        throw std::invalid_argument("authorized_keys options must be an object");
    size_t items = 0;
    for (const auto& [name, option] : entry._options.items()) {
        refuseOptionName(name);
        refuseOptionType(name, option);
        refuseOptionSize(name, option, items);
        if (option.is_string()) refuseOptionValue(option.get_ref<const std::string&>());
        if (option.is_array())
            for (const json& element : option)
                if (element.is_string()) refuseOptionValue(element.get_ref<const std::string&>());
        // The patterns of "from" share one quoted value and are split at
        // commas when read.
        if (name == "from") {
            auto refuse = [](const std::string& text, const char* chars) {
                if (text.find_first_of(chars) != std::string::npos)
                    throw std::invalid_argument("invalid pattern in authorized_keys option from");
            };
            if (option.is_string()) refuse(option.get_ref<const std::string&>(), "\"");
            if (option.is_array())
                for (const json& element : option)
                    if (element.is_string()) refuse(element.get_ref<const std::string&>(), "\",");
        }
    }
    return entry;
}

std::string AuthorizedKey::optionsToString(const json& options) {
    std::vector<std::string> pieces;
    if (options.is_object()) {
        for (const auto& [name, value] : options.items()) {
            if (value.is_string()) {
                pieces.push_back(name + "=\"" + quoteValue(value.get_ref<const std::string&>()) + "\"");
            } else if (value.is_boolean()) {
                if (value.get<bool>()) pieces.push_back(name);
            } else if (value.is_array() && name == "from") {
                std::string joined;
                bool first = true;
                for (const json& element : value) {
                    if (!first) joined += ',';
                    first = false;
                    joined += quoteValue(element.get<std::string>());
                }
                pieces.push_back(name + "=\"" + joined + "\"");
            } else if (value.is_array() && isCollected(name)) {
                for (const json& element : value)
                    pieces.push_back(name + "=\"" + quoteValue(element.get<std::string>()) + "\"");
            }
        }
    }
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += ',';
        text += pieces[i];
    }
    return text;
}

std::string AuthorizedKey::toLine() const {
    std::string line;
    if (!_comment.empty()) line += "#!QV " + _comment + "\n";
    if (!_options.empty()) line += optionsToString(_options) + " ";
    return line + _key;
}

void AuthorizedKey::checkReadBack() const {
    // Compared without the marker line and the blanks around the key, which
    // reading trims and which do not decide what sshd does.
    AuthorizedKey written = *this;
    written._comment.clear();
    if (written.toLine().size() > maxLineBytes)
        throw std::invalid_argument("authorized_keys entry longer than " + std::to_string(maxLineBytes) +
                                    " bytes");
    StringUtil::trim(written._key, " \t\n\f\r\v");
    bool same = false;
    try {
        same = fromLine(written.toLine(), "").id() == written.id();
    } catch (const std::invalid_argument&) {
    }
    if (!same) throw std::invalid_argument("authorized_keys entry cannot be read back as written");
}

size_t AuthorizedKey::items() const {
    size_t items = 0;
    if (_options.is_object())
        for (const auto& option : _options) items += option.is_array() ? option.size() : 1;
    return items;
}

std::string AuthorizedKey::id() const {
    return Base64::encode(Hash::hash(toLine(), Hash::SHA256), true, 0).substr(0, 6);
}

namespace {
// The key text's type and data, "" when it lacks either.
std::pair<std::string, std::string> typeAndData(const std::string& key) {
    const char* blank = " \t";
    const size_t typeStart = key.find_first_not_of(blank);
    if (typeStart == std::string::npos) return {};
    const size_t typeEnd = key.find_first_of(blank, typeStart);
    if (typeEnd == std::string::npos) return {};
    const size_t dataStart = key.find_first_not_of(blank, typeEnd);
    if (dataStart == std::string::npos) return {};
    size_t dataEnd = key.find_first_of(blank, dataStart);
    if (dataEnd == std::string::npos) dataEnd = key.size();
    return {key.substr(typeStart, typeEnd - typeStart), key.substr(dataStart, dataEnd - dataStart)};
}

// The type and data of an entry's key text; a key text that carries an
// options field of its own is read past it, as sshd would. Nothing for a
// text that does not then start with a key type.
std::pair<std::string, std::string> keyMaterial(const std::string& key) {
    std::string text = key;
    StringUtil::trim(text, " \t\n\f\r\v");
    if (AuthorizedKey::startsWithOptions(text)) {
        try {
            text = AuthorizedKey::fromLine(text, "").key();
        } catch (const std::invalid_argument&) {
            return {};
        }
        StringUtil::trim(text, " \t\n\f\r\v");
        if (AuthorizedKey::startsWithOptions(text)) return {};
    }
    return typeAndData(text);
}
}  // namespace

bool AuthorizedKey::sameKey(const AuthorizedKey& other) const {
    const auto mine = keyMaterial(_key);
    return !mine.first.empty() && mine == keyMaterial(other._key);
}

json AuthorizedKey::toJson() const {
    json out = json::object();
    if (!_comment.empty()) out["comment"] = _comment;
    out["identifier"] = id();
    out["key"] = _key;
    if (!_options.empty()) out["options"] = _options;
    return out;
}
