/*
 * Builds exception text by draining OpenSSL's error queue, where the first error popped supplies
 * the reason and later ones add only function names.
 */
#include "Util/TlsException.h"

#include <openssl/err.h>

TlsException TlsException::withStack(const std::string& msg) {
    std::string text(msg);
    const char* func = nullptr;
    unsigned long code = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
    if (code == 0) return TlsException(text);

    const char* reason = ERR_reason_error_string(code);
    if (reason)
        text += std::string(": ") + reason;
    else
        text += ": (" + std::to_string(code) + ")";

    std::string where = func ? func : "";  // OpenSSL reports a missing name as ""
    while (ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr) != 0) {
        // The queue yields oldest first, so prepending reverses it: f, then g, gives "g:f".
        if (func && *func) where = std::string(func) + ":" + where;
    }
    text += " (" + where + ")";
    return TlsException(text);
}
