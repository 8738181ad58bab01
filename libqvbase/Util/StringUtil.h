#pragma once

#include <string>

// Byte-string operations shared by the whole system. Static members only.
class StringUtil {
public:
    StringUtil() = delete;

    static const std::string emptyString;
    static const char* const whitespace;  // " \t\n\f\r\v"

    // In place; return the same string.
    static std::string& triml(std::string& s, const std::string& set = whitespace);
    static std::string& trimr(std::string& s, const std::string& set = whitespace);
    static std::string& trim(std::string& s, const std::string& set = whitespace);
    // On a copy.
    static std::string ctriml(std::string s, const std::string& set = whitespace);
    static std::string ctrimr(std::string s, const std::string& set = whitespace);
    static std::string ctrim(std::string s, const std::string& set = whitespace);
};
