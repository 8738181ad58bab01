#include "Util/StringUtil.h"

const std::string StringUtil::emptyString;
const char* const StringUtil::whitespace = " \t\n\f\r\v";

std::string& StringUtil::triml(std::string& s, const std::string& set) {
    s.erase(0, s.find_first_not_of(set));
    return s;
}

std::string& StringUtil::trimr(std::string& s, const std::string& set) {
    auto pos = s.find_last_not_of(set);
    s.erase(pos == std::string::npos ? 0 : pos + 1);
    return s;
}

std::string& StringUtil::trim(std::string& s, const std::string& set) { return trimr(triml(s, set), set); }

std::string StringUtil::ctriml(std::string s, const std::string& set) { return triml(s, set); }
std::string StringUtil::ctrimr(std::string s, const std::string& set) { return trimr(s, set); }
std::string StringUtil::ctrim(std::string s, const std::string& set) { return trim(s, set); }
