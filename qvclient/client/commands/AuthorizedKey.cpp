#include "client/commands/AuthorizedKey.h"

#include "Util/Base64.h"
#include "Util/Hash.h"
#include "Util/StringUtil.h"

#include <algorithm>
#include <array>
#include <stdexcept>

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

// Where the options field ends: the first space outside double quotes. A
// quote escaped by an odd run of backslashes does not toggle.
size_t optionsEnd(const std::string& line) {
    bool quoted = false;
    size_t backslashes = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (backslashes % 2 == 0) quoted = !quoted;
            backslashes = 0;
        } else if (c == '\\') {
            ++backslashes;
        } else if (c == ' ' && !quoted) {
            return i;
        } else {
            backslashes = 0;
        }
    }
    return std::string::npos;
}

void refuseLineBreaks(const std::string& text, const char* what) {
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument(std::string("line break or NUL in authorized_keys ") + what);
}

}  // namespace

std::vector<std::string> splitOutsideQuotes(const std::string& text, char separator) {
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
                pieces.push_back(text.substr(begin, i - begin));
                begin = i + 1;
            }
        } else if (c == '\\') {
            if (i + 1 == text.size()) break;
            ++i;
        } else if (c == quote) {
            quote = 0;
        }
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

bool AuthorizedKey::startsWithOptions(const std::string& text) {
    for (const char* type : keyTypes)
        if (StringUtil::startsWith(text, type)) return false;
    return true;
}

AuthorizedKey AuthorizedKey::fromLine(std::string line, std::string comment) {
    AuthorizedKey entry;
    StringUtil::trim(line, " \t\n\f\r\v");
    StringUtil::trim(comment, " \t\n\f\r\v");
    entry._comment = std::move(comment);
    if (!startsWithOptions(line)) {
        entry._key = std::move(line);
        return entry;
    }
    const size_t end = optionsEnd(line);
    if (end == std::string::npos) throw std::invalid_argument("options separator not found: " + line);
    entry._key = line.substr(end + 1);
    json options = json::object();
    for (const std::string& item : splitOutsideQuotes(line.substr(0, end), ',')) {
        std::vector<std::string> parts = splitOutsideQuotes(item, '=');
        if (parts.size() > 2) throw std::invalid_argument("options entry formated invalid");
        const std::string& name = parts[0];
        if (parts.size() == 1) {
            options[name] = true;
            continue;
        }
        std::string value = std::move(parts[1]);
        StringUtil::trim(value, "\"");
        if (name == "from") {
            options[name] = splitOutsideQuotes(value, ',');
        } else if (isCollected(name)) {
            if (!options.contains(name)) options[name] = json::array();
            // A flag of the same name makes this throw json's type_error.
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
    if (value.contains("comment")) {
        entry._comment = value["comment"].get<std::string>();
        refuseLineBreaks(entry._comment, "comment");
    }
    if (value.contains("options")) entry._options = value["options"];
    if (!entry._options.is_null() && !entry._options.is_object())
        throw std::invalid_argument("authorized_keys options must be an object");
    for (const auto& [name, option] : entry._options.items()) {
        refuseLineBreaks(name, "option name");
        if (option.is_string()) refuseLineBreaks(option.get_ref<const std::string&>(), "option value");
        if (option.is_array())
            for (const json& element : option)
                if (element.is_string())
                    refuseLineBreaks(element.get_ref<const std::string&>(), "option value");
    }
    return entry;
}

std::string AuthorizedKey::optionsToString(const json& options) {
    std::vector<std::string> pieces;
    if (options.is_object()) {
        for (const auto& [name, value] : options.items()) {
            if (value.is_string()) {
                pieces.push_back(name + "=\"" + StringUtil::quoteEscape(value.get_ref<const std::string&>()) +
                                 "\"");
            } else if (value.is_boolean()) {
                if (value.get<bool>()) pieces.push_back(name);
            } else if (value.is_array() && name == "from") {
                std::string joined;
                bool first = true;
                for (const json& element : value) {
                    if (!first) joined += ',';
                    first = false;
                    joined += StringUtil::quoteEscape(element.get<std::string>());
                }
                pieces.push_back(name + "=\"" + joined + "\"");
            } else if (value.is_array() && isCollected(name)) {
                for (const json& element : value)
                    pieces.push_back(name + "=\"" + StringUtil::quoteEscape(element.get<std::string>()) +
                                     "\"");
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

std::string AuthorizedKey::id() const {
    return Base64::encode(Hash::hash(toLine(), Hash::SHA256), true, 0).substr(0, 6);
}

json AuthorizedKey::toJson() const {
    json out = json::object();
    if (!_comment.empty()) out["comment"] = _comment;
    out["identifier"] = id();
    out["key"] = _key;
    if (!_options.empty()) out["options"] = _options;
    return out;
}
