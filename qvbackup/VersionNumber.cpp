/*
 * Folds a dotted version text, left to right, into one comparable number.
 */
#include "VersionNumber.h"

#include "Util/StringUtil.h"

#include <list>

VersionNumber::VersionNumber(const std::string& text) : text(text) {
    for (const std::string& part : StringUtil::split(text, ".", true)) {
        if (part.empty()) continue;
        // "1.2.3" takes value through 1, 102 and 10203.
        value = value * 100 + static_cast<uint64_t>(std::stol(part));
    }
}
