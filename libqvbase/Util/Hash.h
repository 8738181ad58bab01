#pragma once

#include <string>
#include <vector>

struct evp_md_ctx_st;

// One message digest, fed incrementally. An object belongs to one thread at a
// time. Every failure throws std::runtime_error.
class Hash {
public:
    enum Algorithm { MD5 = 0, SHA1 = 1, SHA256 = 2, SHA384 = 3, SHA512 = 4 };

    // Throws for an algorithm outside the enumeration.
    explicit Hash(Algorithm algorithm);
    ~Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Throws once final() has run.
    void update(const char* data, unsigned long length);
    // Returns the digest and releases the context; there is no reset, so any
    // later update() or final() throws.
    std::vector<unsigned char> final();

    static std::vector<unsigned char> hash(const std::string& data, Algorithm algorithm);

private:
    evp_md_ctx_st* _ctx;
};
