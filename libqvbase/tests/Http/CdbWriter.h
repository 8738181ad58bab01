/*
 * Builds the bytes of a cdb file by appending the records to a body while noting each one's hash
 * and offset, then laying out the hash tables and the header that points to them.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace httptest {

// A constant database in the standard layout (256 tables, two slots per
// record, linear probing), built in memory for fixtures.
inline std::string cdbImage(const std::vector<std::pair<std::string, std::string>>& records) {
    auto put = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
    };
    auto hash = [](const std::string& k) {
        uint32_t h = 5381;
        for (unsigned char c : k) h = (h * 33) ^ c;
        return h;
    };
    std::string body;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> tables(256);
    for (auto& [k, v] : records) {
        uint32_t h = hash(k);
        // Offsets count from the start of the file, after a header of 256 * 8 = 2048 bytes, so
        // none is 0 and 0 can mark a free slot.
        tables[h & 255].push_back({h, uint32_t(2048 + body.size())});
        put(body, uint32_t(k.size()));
        put(body, uint32_t(v.size()));
        body += k + v;
    }
    std::string header, tail;
    uint32_t pos = uint32_t(2048 + body.size());
    for (auto& t : tables) {
        uint32_t slots = uint32_t(t.size() * 2);
        put(header, pos + uint32_t(tail.size()));
        put(header, slots);
        std::vector<std::pair<uint32_t, uint32_t>> table(slots, {0, 0});
        for (auto& [h, at] : t) {
            // Half the slots stay free, so probing ends; a table without records never gets here
            // to divide by zero.
            uint32_t i = (h >> 8) % slots;
            while (table[i].second != 0) i = (i + 1) % slots;
            table[i] = {h, at};
        }
        for (auto& [h, at] : table) put(tail, h), put(tail, at);
    }
    return header + body + tail;
}

}  // namespace httptest
