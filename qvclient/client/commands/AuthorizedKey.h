#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One entry of an OpenSSH authorized_keys file as the agent manages it: the
// key text, the panel's comment (written on a "#!QV " marker line before the
// key) and the options, held as JSON (null when the line has none).
//
// A plain value; no thread concerns beyond those of std::string.
class AuthorizedKey {
public:
    // Options whose values are collected into arrays.
    static const std::vector<std::string> multiValueOptions;

    // What one entry may hold, so that reading a line costs a bounded amount
    // whatever its commas: the line without its marker, one option's value,
    // the options of a line (collected values counted one by one) and the
    // patterns of "from". A line beyond them is not an entry.
    static constexpr size_t maxLineBytes = 32 * 1024;
    static constexpr size_t maxValueBytes = 8 * 1024;
    static constexpr size_t maxOptions = 64;
    static constexpr size_t maxPatterns = 256;

    // Parses one key line with the pending marker comment. Throws
    // std::invalid_argument for a line that is not an entry ("options
    // separator not found: <line>", "options entry formated invalid", the
    // latter also for a name given both as a flag and with a value; "entry
    // beyond its bounds" for one past the bounds above). A value in double
    // quotes is read as sshd reads it: the quotes and the backslash of each
    // \" go.
    static AuthorizedKey fromLine(std::string line, std::string comment);
    // The wire's input form {"key", "comment"?, "options"?}. Throws
    // std::invalid_argument for a value without "key", for options that are
    // neither null nor an object, and for a CR, LF or NUL in the key, the
    // comment or any option name or value: a line break would let the panel's
    // text start a second, unrestricted key line. Likewise for an option name
    // other than [A-Za-z0-9-]+ (a blank would end the options field early),
    // a value ending in a backslash (it cannot be quoted as sshd reads
    // quotes), a "from" pattern with a quote (or, in an array, a comma), and
    // an option value of a type the line has no text for (a number, an
    // object, an array but of texts under a collecting name), and for a key,
    // a value or a count past the bounds above.
    // The JSON library's type_error when "key" or "comment" is not a string.
    static AuthorizedKey fromJson(const nlohmann::json& value);
    // True when the text begins with none of the supported key type names,
    // so a line must start with an options field.
    static bool startsWithOptions(const std::string& text);
    // The options field for an options value (members in name order), each
    // value in double quotes with \" for a quote and backslashes as they are,
    // which is how sshd reads them; the JSON library's type_error for a
    // non-string element of a collected option.
    static std::string optionsToString(const nlohmann::json& options);

    void setComment(std::string comment) { _comment = std::move(comment); }

    // Throws std::invalid_argument "authorized_keys entry cannot be read
    // back as written" when the line written for the entry would not read
    // back as the same entry (say a key text that carries options of its
    // own that cannot be read), "authorized_keys entry longer than 32768
    // bytes" for a line past maxLineBytes: such a line could not be listed or
    // removed.
    void checkReadBack() const;

    // Its options and the values of collected options, one by one: what a
    // listing pays for the entry beyond the entry itself.
    size_t items() const;

    // Marker line, options and key, without a final newline.
    std::string toLine() const;
    // The first 6 characters of the URL-safe Base64 SHA-256 of toLine().
    // A name for the panel, not a test of sameness: 36 bits collide.
    std::string id() const;
    // Whether both entries hold one key: the same type and key data (the
    // key text's first two fields), whatever their options and comments.
    // An entry without both fields is the same as none.
    bool sameKey(const AuthorizedKey& other) const;
    // {"comment"?, "identifier", "key", "options"?}.
    nlohmann::json toJson() const;

    const std::string& key() const { return _key; }
    const std::string& comment() const { return _comment; }
    const nlohmann::json& options() const { return _options; }

private:
    std::string _key;
    std::string _comment;
    nlohmann::json _options;
};

// Cuts text at every separator outside single or double quotes; outside
// quotes and inside single ones a backslash makes the next character
// ordinary, inside double quotes only a backslash before a quote does (as
// sshd reads quoted values). Pieces keep their quotes and
// backslashes; there is always at least one piece. Throws
// std::invalid_argument "entry beyond its bounds" rather than make more than
// maxPieces.
std::vector<std::string> splitOutsideQuotes(const std::string& text, char separator,
                                            size_t maxPieces = SIZE_MAX);
