/*
 * Gives Lua password hashes, CRAM-MD5 secrets and Diffie-Hellman parameters. The CRAM-MD5 secret
 * is computed here with md5Block(); the other functions pass the work to the crypt library,
 * QvMd5Crypt and QvDhParams. When those fail, the two password functions return no value at all,
 * while gen_dh returns nil.
 */
#include "common/lua/modules/QvCrypt.h"

#include "common/lua/QvLuaLog.h"
#include "common/lua/QvLuaModules.h"
#include "common/lua/modules/QvDhParams.h"
#include "common/lua/modules/QvMd5Crypt.h"

#include <crypt.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The MD5 compression function (RFC 1321) on one 64-byte block: the stored
// CRAM-MD5 secret is the chaining state after the padded key, which no
// OpenSSL interface exposes.
void md5Block(uint32_t s[4], const uint8_t block[64]) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
    };
    static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    // MD5 reads its words in little-endian order; assembling them by shifts gives the same result
    // on any host.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        uint32_t x = a + f + K[i] + m[g];
        // Rotates left. The amounts in R run from 4 to 23, so the right shift stays between 9 and
        // 28 and never reaches the undefined 32.
        b = b + ((x << R[i]) | (x >> (32 - R[i])));
        a = t;
    }
    // Adds to the incoming state instead of replacing it, which lets a further block continue from
    // here.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
}

// Writes 32 lowercase hex digits, lowest byte of each word first: the word 0x67452301 comes out as
// 01234567.
void appendState(std::string& out, const uint32_t s[4]) {
    static const char hex[] = "0123456789abcdef";
    for (int w = 0; w < 4; ++w)
        for (int byte = 0; byte < 4; ++byte) {
            uint8_t v = uint8_t(s[w] >> (8 * byte));
            out += hex[v >> 4];
            out += hex[v & 15];
        }
}

int cramMd5(lua_State* L) {
    const char* secret = luaL_checkstring(L, 1);
    // The secret ends at its first zero byte, even if the Lua string goes on.
    size_t len = strlen(secret);
    uint8_t key[64] = {};
    // A key must fill exactly one 64-byte block. One of 64 bytes is used as it is; one of 65 is
    // replaced by its 16-byte digest, and the rest of the block stays zero.
    if (len > 64) {
        unsigned int n = 0;
        EVP_Digest(secret, len, key, &n, EVP_md5(), nullptr);
    } else {
        memcpy(key, secret, len);
    }
    // The two pads of HMAC: the key combined with 0x36 for the inner hash and 0x5c for the outer.
    uint8_t ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = key[i] ^ 0x36;
        opad[i] = key[i] ^ 0x5c;
    }
    uint32_t inner[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint32_t outer[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // Only the pad block is processed, without MD5's final padding and length, so a verifier can
    // resume from these states with the message itself.
    md5Block(inner, ipad);
    md5Block(outer, opad);
    std::string out;
    // The outer state comes first, then the inner: 64 hex digits in all.
    appendState(out, outer);
    appendState(out, inner);
    lua_pushstring(L, out.c_str());
    return 1;
}

int cryptDefault(lua_State* L) {
    const char* password = luaL_checkstring(L, 1);
    // The library picks its default method and cost and reads its own random
    // bytes for the salt.
    std::unique_ptr<char, decltype(&free)> setting(crypt_gensalt_ra(nullptr, 0, nullptr, 0), free);
    if (!setting) return 0;
    void* data = nullptr;
    int size = 0;
    const char* hash = crypt_ra(password, setting.get(), &data, &size);
    // Copied before free(), because the hash lies inside the buffer crypt_ra() allocated. A
    // leading '*' marks the library's failure result, not a hash.
    std::string result = hash && hash[0] != '*' ? hash : "";
    free(data);
    if (result.empty()) return 0;
    lua_pushstring(L, result.c_str());
    return 1;
}

int cryptMd5(lua_State* L) {
    const char* password = luaL_checkstring(L, 1);
    std::string salt = QvMd5Crypt::randomSalt();
    if (salt.empty()) return 0;
    std::string hash = QvMd5Crypt::hash(password, salt);
    if (hash.empty()) return 0;
    lua_pushstring(L, hash.c_str());
    return 1;
}

// For sizes other than 2048, pem() repeats the generation until the prime passes its check, so the
// call has no fixed time limit.
int genDh(lua_State* L) {
    int bits = int(luaL_checkinteger(L, 1));
    std::string pem = QvDhParams::pem(bits);
    if (pem.empty()) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushlstring(L, pem.data(), pem.size());
    return 1;
}

}  // namespace

void qv_crypt_open(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"cram_md5", cramMd5}, {"crypt", cryptDefault}, {"crypt_md5", cryptMd5},
        {"gen_dh", genDh},     {nullptr, nullptr},
    };
    qvLuaOpenLib(L, "QV.crypt", functions);
}
