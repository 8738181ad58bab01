// QV.crypt through qvlua scripts, checked by openssl and Python's crypt.

#include "QvluaScript.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qvtest::runLuaResult;

// Runs short Lua scripts through qvlua and holds their hashes and keys against an outside
// reference: fixed digests, the openssl program or Python's crypt module. Where a script writes
// one hash per line, this helper splits the text again, so that hash i still belongs to password
// i. The peer programs take the salt or the method out of the hash itself, because a fresh salt
// makes a fixed expected value impossible.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The stored secrets: the MD5 states after one block of the padded key
// (outer first), worked out independently.
TEST(QvCryptPeerTest, CramMd5StoresThePadStates) {
    qvtest::TempDir dir;
    // The 65-character key is one byte longer than MD5's 64-byte block, so HMAC has to hash it
    // down before padding. The key with a zero byte shares its expected line with plain 'secret':
    // the key ends at that byte.
    auto r =
        runLuaResult(dir,
                     "io.write(QV.crypt.cram_md5(''), '\\n', QV.crypt.cram_md5('secret'), '\\n', "
                     "QV.crypt.cram_md5(string.rep('x', 65)), '\\n', QV.crypt.cram_md5('secret\\0ignored'))");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "00747cf2ffaf11c5ea4a64979c3901fc1d20dee13f480bb598f7d8575b23e61b\n"
              "cd3ba7deaad6e5ca23448ba42e379747a9e0f7f1fbc00c8a81bbaac395731b56\n"
              "ad74e8a83b48b6e24fa4180c09ca51f3c808257d34b7726f362d26b38d5f1da0\n"
              "cd3ba7deaad6e5ca23448ba42e379747a9e0f7f1fbc00c8a81bbaac395731b56");
}

TEST(QvCryptPeerTest, CryptMd5EqualsOpensslPasswd) {
    QV_REQUIRE_PROGRAM("openssl");
    qvtest::TempDir dir;
    // The set covers a plain word, the empty string, a two-byte UTF-8 letter with spaces, and 44
    // characters, which is more than one 16-byte MD5 digest.
    const std::vector<std::string> passwords = {"secret", "", "p\xC3\xA4sswort with spaces",
                                                std::string(40, 'L') + "long"};
    auto r =
        runLuaResult(dir, "for i = 1, #arg do io.write(QV.crypt.crypt_md5(arg[i]), '\\n') end", passwords);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto hashes = lines(r.out);
    ASSERT_EQ(hashes.size(), passwords.size());
    for (size_t i = 0; i < passwords.size(); ++i) {
        const std::string& h = hashes[i];
        // 34 is 3 for "$1$", 8 for the salt, 1 for the '$' at index 11 and 22 for the digest. The
        // asserts stop the test before a malformed hash is cut up for its salt.
        ASSERT_EQ(h.size(), 34u) << h;
        ASSERT_EQ(h.substr(0, 3), "$1$");
        ASSERT_EQ(h[11], '$');
        std::string salt = h.substr(3, 8);
        // Given the same salt, openssl must arrive at the same whole line, which it ends with a
        // newline.
        auto check = qvtest::run({"openssl", "passwd", "-1", "-salt", salt, passwords[i]});
        EXPECT_EQ(check.out, h + "\n") << passwords[i];
    }
}

TEST(QvCryptPeerTest, CryptMd5SaltsAreFreshAndFromTheAlphabet) {
    qvtest::TempDir dir;
    auto r = runLuaResult(dir, "for i = 1, 200 do io.write(QV.crypt.crypt_md5('same'), '\\n') end");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> salts;
    for (const auto& h : lines(r.out)) {
        std::string salt = h.substr(3, 8);
        // The accepted set has 63 characters and ends at 'y', so a salt with any other character
        // fails here.
        EXPECT_EQ(salt.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy"),
                  std::string::npos)
            << salt;
        salts.insert(salt);
    }
    // A set drops duplicates, so one repeated salt among the 200 hashes of the same password would
    // leave 199 or fewer.
    EXPECT_EQ(salts.size(), 200u);
}

TEST(QvCryptPeerTest, CryptVerifiesWithPythonCrypt) {
    QV_REQUIRE_PROGRAM("/usr/bin/python3");
    qvtest::TempDir dir;
    auto r =
        runLuaResult(dir, "io.write(QV.crypt.crypt(arg[1]), '\\n', QV.crypt.crypt(arg[1]))", {"pa$$ word"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto hashes = lines(r.out);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_NE(hashes[0], hashes[1]);
    // crypt.crypt reads method and salt from the hash given as its second argument, so the check
    // works whatever method was chosen. The warnings filter must come before the import, which
    // itself can warn that the module is deprecated.
    const char* verify =
        "import sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "import crypt\n"
        "pw, h = sys.argv[1], sys.argv[2]\n"
        "print(crypt.crypt(pw, h) == h, crypt.crypt('other', h) == h)\n";
    for (const auto& h : hashes) {
        EXPECT_EQ(h[0], '$') << h;
        auto check = qvtest::run({"/usr/bin/python3", "-c", verify, "pa$$ word", h});
        EXPECT_EQ(check.out, "True False\n") << h << check.err;
    }
}

TEST(QvCryptPeerTest, GenDhPassesOpensslCheck) {
    QV_REQUIRE_PROGRAM("openssl");
    qvtest::TempDir dir;
    auto r = runLuaResult(dir,
                          "local f = assert(io.open(arg[1], 'w')) f:write(QV.crypt.gen_dh(2048)) f:close()\n"
                          "f = assert(io.open(arg[2], 'w')) f:write(QV.crypt.gen_dh(512)) f:close()",
                          {dir.file("2048.pem"), dir.file("512.pem")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A second run is needed because the log line goes to standard output, not into the result
    // text of the first run.
    auto log = qvtest::runQvlua(dir, "QV.crypt.gen_dh(2048)");
    EXPECT_NE(log.out.find("[INFO] [LUA]Using precomputed 2048 bit DH parameters"), std::string::npos);
    for (auto [file, bits] : {std::pair{"2048.pem", "2048"}, std::pair{"512.pem", "512"}}) {
        auto check = qvtest::run({"openssl", "dhparam", "-in", dir.file(file), "-check", "-text", "-noout"});
        EXPECT_EQ(check.exitCode, 0) << check.err;
        // Both streams are joined, so it does not matter on which one openssl prints its verdict.
        std::string all = check.out + check.err;
        EXPECT_NE(all.find("DH parameters appear to be ok."), std::string::npos) << all;
        EXPECT_NE(all.find(std::string("(") + bits + " bit)"), std::string::npos) << all;
        EXPECT_NE(all.find("G:    5 (0x5)"), std::string::npos) << all;
    }
}

}  // namespace
