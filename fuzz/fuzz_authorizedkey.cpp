// Any authorized_keys line (the input after its first newline, with the text
// before it as the marker comment) must parse or be refused as invalid, and a
// parsed entry must write, hash and convert without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Util/StringUtil.h"
#include "client/commands/AuthorizedKey.h"

namespace {

// Options that write out whole: flags set to true, strings under single
// names and arrays of strings under the collected ones ("from" included).
bool writesWhole(const nlohmann::json& options) {
    if (options.is_null()) return true;
    if (!options.is_object()) return false;
    for (const auto& [name, value] : options.items()) {
        bool collected = false;
        for (const auto& n : AuthorizedKey::multiValueOptions) collected = collected || n == name;
        if (value.is_boolean()) {
            if (!value.get<bool>()) return false;
        } else if (value.is_string()) {
            if (collected) return false;
        } else if (value.is_array()) {
            if (!collected || value.empty()) return false;
            for (const auto& element : value)
                if (!element.is_string()) return false;
        } else {
            return false;
        }
    }
    return true;
}

// A JSON entry the agent accepts, written out, reads back the same: the
// line's options are the ones given (an option name with a blank once let
// the rest of the name become the key), and quoted values are what they
// were (sshd's quoting, not C's).
void roundTrip(const nlohmann::json& input) {
    AuthorizedKey entry;
    try {
        entry = AuthorizedKey::fromJson(input);
    } catch (const std::invalid_argument&) {
        return;
    } catch (const nlohmann::json::type_error&) {
        return;
    }
    const std::string& key = entry.key();
    std::string trimmed = key, comment = entry.comment();
    StringUtil::trim(trimmed, " \t\n\f\r\v");
    StringUtil::trim(comment, " \t\n\f\r\v");
    // Texts the reader trims, a key that itself begins like an options field,
    // and options that are not written whole are out of this check.
    const bool hasOptions = !entry.options().empty();
    if (key.empty() || trimmed != key || comment != entry.comment() ||
        (!hasOptions && AuthorizedKey::startsWithOptions(key)) || !writesWhole(entry.options()))
        return;
    std::string written = entry.toLine();
    std::string marker;
    if (!entry.comment().empty()) {
        const size_t nl = written.find('\n');
        marker = written.substr(5, nl - 5);
        written = written.substr(nl + 1);
    }
    const AuthorizedKey back = AuthorizedKey::fromLine(written, marker);
    nlohmann::json options = entry.options();
    if (options.is_object() && options.empty()) options = nullptr;
    if (back.key() != key || back.comment() != entry.comment() || back.options() != options) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '{') {
        const nlohmann::json parsed = nlohmann::json::parse(input, nullptr, false);
        if (!parsed.is_discarded()) roundTrip(parsed);
        return 0;
    }
    const size_t cut = input.find('\n');
    const std::string comment = cut == std::string::npos ? std::string() : input.substr(0, cut);
    const std::string line = cut == std::string::npos ? input : input.substr(cut + 1);

    // The pieces and the separators between them are the whole text.
    for (char separator : {',', '='}) {
        const auto pieces = splitOutsideQuotes(line, separator);
        std::string joined = pieces.at(0);
        for (size_t i = 1; i < pieces.size(); ++i) joined += separator + pieces[i];
        if (joined != line) abort();
    }

    try {
        const AuthorizedKey entry = AuthorizedKey::fromLine(line, comment);
        const std::string written = entry.toLine();
        if (!entry.comment().empty() && written.rfind("#!QV " + entry.comment() + "\n", 0) != 0) abort();
        if (entry.id().size() != 6) abort();
        if (entry.toJson()["identifier"] != entry.id()) abort();
        // The input form of the same entry writes the same text, unless it is
        // refused for a line break or NUL inside.
        const nlohmann::json input = {
            {"key", entry.key()}, {"comment", entry.comment()}, {"options", entry.options()}};
        try {
            if (AuthorizedKey::fromJson(input).toLine() != written) abort();
        } catch (const std::invalid_argument&) {
        }
    } catch (const std::invalid_argument&) {
    } catch (const nlohmann::json::type_error&) {
        // A collected option after a flag of the same name.
    }
    return 0;
}
