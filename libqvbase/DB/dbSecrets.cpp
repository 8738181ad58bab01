#include "DB/dbSecrets.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace DB {

namespace {

thread_local const char* const* activeSecrets = nullptr;

// A secret as it may appear: itself, escaped with backslashes for a MySQL
// literal, or with its quotes doubled (backslashes doubled too, or not).
std::vector<std::string> secretForms(const std::string& secret) {
    std::string backslashed;
    std::string doubled;
    std::string doubledBoth;
    for (char c : secret) {
        switch (c) {
            case '\0':
                backslashed += "\\0";
                break;
            case '\n':
                backslashed += "\\n";
                break;
            case '\r':
                backslashed += "\\r";
                break;
            case '\x1a':
                backslashed += "\\Z";
                break;
            case '\\':
            case '\'':
            case '"':
                backslashed += '\\';
                backslashed += c;
                break;
            default:
                backslashed += c;
        }
        doubled += c;
        doubledBoth += c;
        if (c == '\'') {
            doubled += c;
            doubledBoth += c;
        } else if (c == '\\') {
            doubledBoth += c;
        }
    }
    std::vector<std::string> forms = {secret, backslashed, doubled, doubledBoth};
    // Longest first: a shorter form may be a part of a longer one.
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

// Servers cut long values in their messages with "...": a start of a secret
// of this many bytes or more before such a cut is masked too.
constexpr size_t shortestMaskedStart = 4;

void maskCutStarts(std::string& out, const std::string& form) {
    for (size_t cut = out.find("..."); cut != std::string::npos; cut = out.find("...", cut + 3)) {
        size_t longest = std::min(form.size() - 1, cut);
        for (size_t n = longest; n >= shortestMaskedStart && n <= longest; --n)
            if (out.compare(cut - n, n, form, 0, n) == 0) {
                out.replace(cut - n, n, "***");
                cut = cut - n + 3;
                break;
            }
    }
}

}  // namespace

std::string maskSecrets(const char* text, const char* const* secrets) {
    std::string out = text ? text : "";
    if (!secrets) return out;
    for (const char* const* s = secrets; *s; ++s) {
        if (!**s) continue;
        for (const std::string& form : secretForms(*s)) {
            for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + 3))
                out.replace(at, form.size(), "***");
            if (form.size() > shortestMaskedStart) maskCutStarts(out, form);
        }
    }
    return out;
}

std::string shownSql(const DB_STMT* stmt) {
    if (!stmt || !stmt->sql) return "(NULL)";
    return maskSecrets(stmt->sql, stmt->secrets);
}

SecretScope::SecretScope(const char* const* secrets) : _previous(activeSecrets) {
    if (secrets) activeSecrets = secrets;
}

SecretScope::~SecretScope() {
    activeSecrets = _previous;
}

const char* const* SecretScope::current() {
    return activeSecrets;
}

}  // namespace DB
