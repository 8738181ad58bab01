// Any authorized_keys line (the input after its first newline, with the text
// before it as the marker comment) must parse or be refused as invalid, and a
// parsed entry must write, hash and convert without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "client/commands/AuthorizedKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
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
