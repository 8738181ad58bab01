#pragma once

#include <string>

// The "$1$" MD5-crypt password hash (1000 rounds, the scheme's own base-64
// order), as FreeBSD and glibc define it. Threads: any.
class QvMd5Crypt {
public:
    // "$1$" + salt (at most 8 characters, up to a '$'; a leading "$1$" is
    // skipped) + "$" + 22 characters; empty when the digest fails.
    static std::string hash(const std::string& password, const std::string& salt);
    // 8 characters of "./0-9A-Za-y" from OpenSSL's random generator; empty
    // when it has no randomness to give.
    static std::string randomSalt();
};
