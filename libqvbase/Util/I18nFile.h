#pragma once

#include <cstdint>
#include <string>

// One compiled message catalogue (".mo", either byte order), mapped
// read-only. Returned texts point into the mapping and live as long as the
// object.
class I18nFile {
public:
    // Opens, maps and checks the catalogue. Throws "open() failed: ...",
    // "fstat() failed: ...", "mmap() failed: ...", "magic number not found
    // (invalid translation file?)", "no hash table found", or
    // "invalid translation file (truncated or damaged)" when the header or
    // its tables do not fit the file or the hash table is too small to probe.
    explicit I18nFile(const std::string& path);
    ~I18nFile();
    I18nFile(const I18nFile&) = delete;
    I18nFile& operator=(const I18nFile&) = delete;

    // The translation of id, or id itself. Never throws.
    const char* gettext(const char* id) const;
    // The translated form for count (first form for 1, else the second when
    // there is one); without a translation the singular for 1 and the plural
    // otherwise. Never throws.
    const char* ngettext(const char* singular, const char* plural, int count) const;
    // The 32-bit number at byte position pos in the file's byte order; 0 for
    // a position outside the file.
    uint32_t get4(uint64_t pos) const;

private:
    void release();
    // Start of string i of the table at tablePos with its length (without
    // the terminating NUL), or null when the entry points outside the file.
    const char* entry(uint32_t tablePos, uint32_t i, uint32_t* len) const;
    // Number of the original whose text up to its first NUL is id (and
    // whose plural is plural, when given), or -1.
    int64_t lookup(const char* id, const char* plural) const;

    int _fd = -1;
    const unsigned char* _map = nullptr;
    uint64_t _length = 0;
    bool _swapped = false;
    uint32_t _nStrings = 0;
    uint32_t _origTab = 0;
    uint32_t _transTab = 0;
    uint32_t _hashSize = 0;
    uint32_t _hashTab = 0;
};
