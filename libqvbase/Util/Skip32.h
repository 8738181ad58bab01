#pragma once

// The Skip32 32-bit block cipher (24 rounds, Skipjack's F table), on four bytes
// in place with ten key bytes. Used to obfuscate numbers, not to keep secrets.
class Skip32 {
public:
    Skip32() = delete;

    static void encrypt(const unsigned char key[10], unsigned char block[4]);
    static void decrypt(const unsigned char key[10], unsigned char block[4]);
};
