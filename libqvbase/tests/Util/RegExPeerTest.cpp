// Checks groups, substitutions and compile errors against pcre2test, which runs
// the same PCRE2 library through its own driver.
#include "Util/RegEx.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct RegExCase {
    std::string pattern;
    RegEx::Flags flags;
    std::string subject;  // no leading or trailing blanks, no backslashes
    enum { MATCH, FIRST, ALL, COMPILE } kind;
    std::string replacement;  // no leading '['
};

const std::vector<RegExCase> kRegExCases = {
    {"(a)(b)?", 0, "a", RegExCase::MATCH, ""},
    {"(a)?(b)(c)?", 0, "xbz", RegExCase::MATCH, ""},
    {"(\\d+)-(\\d+)", 0, "ids 12-345 and 6-7", RegExCase::MATCH, ""},
    {"^(?<user>[^@]+)@(?<host>.+)$", 0, "admin@example.test", RegExCase::MATCH, ""},
    {"colou?r", RegEx::CASELESS, "The COLOR red", RegExCase::MATCH, ""},
    {"^line(\\d)$", RegEx::MULTILINE, "first\nline2\nlast", RegExCase::MATCH, ""},
    {"^line(\\d)$", 0, "first\nline2\nlast", RegExCase::MATCH, ""},
    {"a(.)b", RegEx::DOTALL, "xa\nby", RegExCase::MATCH, ""},
    {"a(.)b", 0, "xa\nby", RegExCase::MATCH, ""},
    {"(x)|(y)|(z)", 0, "--y--", RegExCase::MATCH, ""},
    {"nothing", 0, "here", RegExCase::MATCH, ""},
    {"o", 0, "foo", RegExCase::FIRST, "0"},
    {"o", 0, "foo", RegExCase::ALL, "0"},
    {"o+", 0, "foo", RegExCase::ALL, "<$0$0>"},
    {"(\\w+)=(\\w+)", 0, "a=1, bb=22", RegExCase::ALL, "$2=${1}"},
    {"(?<k>\\w+):", 0, "key: v", RegExCase::FIRST, "${k}$$"},
    {"x", 0, "foo", RegExCase::ALL, "y"},
    {"o", 0, "foo", RegExCase::ALL, "$7"},
    {"ab(cd", 0, "", RegExCase::COMPILE, ""},
    {"a{2,1}", 0, "", RegExCase::COMPILE, ""},
    {"[z-a]", 0, "", RegExCase::COMPILE, ""},
    {"(?<n>a)(?<n>b)", 0, "", RegExCase::COMPILE, ""},
    {"ok|*x", 0, "", RegExCase::COMPILE, ""},
};

// pcre2test prints bytes outside printable ASCII as \xhh.
std::string shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string escapedSubject(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string modifiers(const RegExCase& c) {
    std::vector<std::string> mods;
    if (c.flags & RegEx::CASELESS) mods.push_back("i");
    if (c.flags & RegEx::MULTILINE) mods.push_back("m");
    if (c.flags & RegEx::DOTALL) mods.push_back("s");
    if (c.kind == RegExCase::ALL) mods.push_back("g");
    if (c.kind == RegExCase::FIRST || c.kind == RegExCase::ALL) mods.push_back("replace=" + c.replacement);
    std::string out;
    for (const auto& m : mods) out += (out.empty() ? "" : ",") + m;
    return out;
}

// What pcre2test prints after echoing the pattern and subject lines.
std::string ours(const RegExCase& c) {
    try {
        RegEx r(c.pattern, c.flags);
        if (c.kind == RegExCase::MATCH) {
            RegEx::Matches m = r.matchGet(c.subject, 0);
            if (!m) return "No match\n";
            std::string out;
            for (unsigned long i = 0; i < m.size(); ++i) {
                std::string text = m.get(i).first == ~std::size_t(0) ? "<unset>" : shown(m[i]);
                out += (i < 10 ? " " : "") + std::to_string(i) + ": " + text + "\n";
            }
            return out;
        }
        std::string s = c.subject;
        int n = r.replace(s, c.replacement, c.kind == RegExCase::ALL);
        return " " + std::to_string(n) + ": " + shown(s) + "\n";
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what() + "\n";
    }
}

// pcre2test's error lines carry the same facts in other words; reduce both to
// "error <code> at <offset>: <message>" for compile errors and "error <code>:
// <message>" for substitution errors.
std::string theirsNormalised(const std::string& block) {
    std::string out = block;
    const std::string failed = "Failed: error ";
    auto pos = out.find(failed);
    if (pos == std::string::npos) return out;
    out = "error " + out.substr(pos + failed.size());
    // a substitution error also says where in the replacement; ours does not
    auto at = out.find(" at offset ");
    auto in = out.find(" in replacement:");
    if (at != std::string::npos && in != std::string::npos) out.erase(at, in + 15 - at);
    return out;
}

std::string oursNormalised(const RegExCase& c, const std::string& text) {
    const std::string prefix = "error: PCRE error ";
    if (text.rfind(prefix, 0) != 0) return text;
    if (c.kind == RegExCase::COMPILE) {
        // "in '<pattern>' (pos. N): message" -> compile error codes are not in
        // our text, so compare offset and message only.
        auto pos = text.find("(pos. ");
        auto close = text.find("): ", pos);
        return "error at offset " + text.substr(pos + 6, close - pos - 6) + ": " + text.substr(close + 3);
    }
    // "message (code) (pattern)"
    std::string rest = text.substr(prefix.size());
    rest.erase(rest.size() - (" (" + c.pattern + ")\n").size());
    auto codeOpen = rest.rfind(" (");
    auto codeClose = rest.find(')', codeOpen);
    return "error " + rest.substr(codeOpen + 2, codeClose - codeOpen - 2) + ": " + rest.substr(0, codeOpen) +
           "\n";
}

TEST(RegExPeerTest, AgreesWithPcre2test) {
    QV_REQUIRE_PROGRAM("pcre2test");
    std::string input;
    for (const auto& c : kRegExCases) {
        input += "/" + c.pattern + "/" + modifiers(c) + "\n";
        if (c.kind != RegExCase::COMPILE) input += "    " + escapedSubject(c.subject) + "\n";
        input += "\n";
    }
    auto r = qvtest::run({"pcre2test", "-q"}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;

    // One block per case, separated by blank lines; drop the echoed input lines.
    std::vector<std::string> blocks;
    std::string::size_type start = 0;
    while (start < r.out.size()) {
        auto end = r.out.find("\n\n", start);
        if (end == std::string::npos) end = r.out.size();
        blocks.push_back(r.out.substr(start, end - start + 1));
        start = end + 2;
    }
    ASSERT_EQ(blocks.size(), kRegExCases.size()) << r.out;
    for (std::size_t i = 0; i < kRegExCases.size(); ++i) {
        const RegExCase& c = kRegExCases[i];
        std::string block = blocks[i];
        int echoed = c.kind == RegExCase::COMPILE ? 1 : 2;
        for (int k = 0; k < echoed; ++k) block.erase(0, block.find('\n') + 1);
        std::string theirs = theirsNormalised(block);
        std::string mine = oursNormalised(c, ours(c));
        if (c.kind == RegExCase::COMPILE) {
            // drop pcre2test's compile error number, which our text does not carry
            ASSERT_EQ(theirs.rfind("error ", 0), 0u) << theirs;
            theirs = "error" + theirs.substr(theirs.find(" at "));
        }
        EXPECT_EQ(mine, theirs) << "/" << c.pattern << "/" << modifiers(c) << " on '" << c.subject << "'";
    }
}

}  // namespace
