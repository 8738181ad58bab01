/*
 * Builds "$1$" password hashes and the random salts for them on OpenSSL's MD5. One digest over
 * password, salt and password seeds a second, which 1000 further rounds then rework, each fed the
 * result of the one before. A failed digest at any stage ends the hash with an empty string.
 */
#include "common/lua/modules/QvMd5Crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>

namespace {

const char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// One MD5 over the parts; false when OpenSSL fails.
class Md5 {
public:
    Md5() : _ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        // A failure here or in a later add sticks in _ok, so callers need to test only finish.
        _ok = _ctx && EVP_DigestInit_ex(_ctx.get(), EVP_md5(), nullptr) == 1;
    }
    void add(const void* data, size_t len) {
        if (_ok && len) _ok = EVP_DigestUpdate(_ctx.get(), data, len) == 1;
    }
    void add(const std::string& s) { add(s.data(), s.size()); }
    bool finish(uint8_t out[16]) {
        unsigned int n = 0;
        return _ok && EVP_DigestFinal_ex(_ctx.get(), out, &n) == 1 && n == 16;
    }

private:
    DigestPtr _ctx;
    bool _ok;
};

// Lowest six bits come first: v = 1 with n = 4 gives "/...".
void to64(std::string& out, uint32_t v, int n) {
    while (n-- > 0) {
        out += kAlphabet[v & 0x3f];
        v >>= 6;
    }
}

}  // namespace

std::string QvMd5Crypt::hash(const std::string& password, const std::string& saltIn) {
    static const std::string magic = "$1$";
    std::string salt = saltIn.compare(0, 3, magic) == 0 ? saltIn.substr(3) : saltIn;
    salt = salt.substr(0, salt.find('$'));
    if (salt.size() > 8) salt.resize(8);
    // The password ends at its first NUL, as a C string would.
    std::string pw = password.substr(0, password.find('\0'));

    uint8_t fin[16];
    Md5 alt;
    alt.add(pw);
    alt.add(salt);
    alt.add(pw);
    if (!alt.finish(fin)) return {};

    Md5 ctx;
    ctx.add(pw);
    ctx.add(magic);
    ctx.add(salt);
    for (size_t left = pw.size(); left > 0; left -= std::min<size_t>(left, 16))
        ctx.add(fin, std::min<size_t>(left, 16));
    // Walks the bits of the length from the lowest: length 5 adds a NUL, the first character, then
    // a NUL.
    for (size_t i = pw.size(); i; i >>= 1) {
        if (i & 1)
            ctx.add("", 1);
        else
            ctx.add(pw.data(), 1);
    }
    if (!ctx.finish(fin)) return {};

    // Deliberately slow: 1000 rounds.
    for (int i = 0; i < 1000; ++i) {
        Md5 round;
        if (i & 1)
            round.add(pw);
        else
            round.add(fin, 16);
        // Round 0 hashes fin, pw; round 1 hashes pw, salt, pw, fin.
        if (i % 3) round.add(salt);
        if (i % 7) round.add(pw);
        if (i & 1)
            round.add(fin, 16);
        else
            round.add(pw);
        if (!round.finish(fin)) return {};
    }

    std::string out = magic + salt + "$";
    to64(out, uint32_t(fin[0]) << 16 | uint32_t(fin[6]) << 8 | fin[12], 4);
    to64(out, uint32_t(fin[1]) << 16 | uint32_t(fin[7]) << 8 | fin[13], 4);
    to64(out, uint32_t(fin[2]) << 16 | uint32_t(fin[8]) << 8 | fin[14], 4);
    to64(out, uint32_t(fin[3]) << 16 | uint32_t(fin[9]) << 8 | fin[15], 4);
    to64(out, uint32_t(fin[4]) << 16 | uint32_t(fin[10]) << 8 | fin[5], 4);
    // The byte left over from five groups of three needs two characters, making 5 * 4 + 2 = 22.
    to64(out, fin[11], 2);
    return out;
}

std::string QvMd5Crypt::randomSalt() {
    // One random word for each salt character.
    uint32_t r[8];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(r), sizeof r) != 1) return {};
    std::string salt;
    // A 31-bit value scaled onto the first 63 characters, as salts of this
    // scheme have always been chosen.
    for (uint32_t v : r) salt += kAlphabet[(uint64_t(v & 0x7fffffff) * 63) >> 31];
    return salt;
}
