/*
 * Holds the payload helpers of the Qvcp namespace: guarded JSON parsing, masking for logs, and
 * task numbers. parseJson() first runs checkShape(), a flat scan over the raw bytes, and builds a
 * tree only from what passed it; the errors of both steps come out as jsonError. redactSecrets()
 * walks a finished tree and copies it through redactBelow(). The functions share no state.
 */
#include "Socket/Qvcp/Qvcp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

namespace Qvcp {

namespace {

bool secretName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A match anywhere in the name is enough: "apiKey" becomes "apikey" and is masked, and so is
    // "monkey".
    for (const char* word : {"password", "passwd", "secret", "key", "token"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

json redactBelow(const json& value, int depth) {
    if (!value.is_structured()) return value;
    // The outermost container has depth 0, so containers at depths 0 to 199 are copied and one at
    // depth 200 becomes "...". Plain values pass at every depth.
    if (depth >= MAX_JSON_DEPTH) return json("...");
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = secretName(it.key()) ? json("***") : redactBelow(it.value(), depth + 1);
        return out;
    }
    json out = json::array();
    for (const auto& v : value) out.push_back(redactBelow(v, depth + 1));
    return out;
}

// Depth of arrays and objects and the number of values outside strings
// (each container and each separator counts: for valid JSON at least the
// number of values the tree will hold). For anything else the parser that
// follows reports the error.
void checkShape(const std::vector<uint8_t>& data, size_t maxElements) {
    int depth = 0;
    // Starts at 1 for the outermost value. "[1,2]" gives 1, plus 1 for the bracket and 1 for the
    // comma: 3, for the array and its two numbers. "[]" gives 2 for one value, so the count may
    // run high.
    size_t elements = 1;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < data.size(); i++) {
        const uint8_t c = data[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ',' || c == '[' || c == '{') {
            if (++elements > maxElements)
                throw jsonError(101, "JSON holds more than " + std::to_string(maxElements) +
                                         " values at byte " + std::to_string(i + 1));
            if (c == ',') continue;
            if (++depth > MAX_JSON_DEPTH)
                throw jsonError(101, "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                         " levels at byte " + std::to_string(i + 1));
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket without an opening one is left for the parser to report, so depth
            // never goes negative.
            depth--;
        }
    }
}

}  // namespace

json parseJson(const std::vector<uint8_t>& data, size_t maxElements) {
    checkShape(data, maxElements);
    try {
        return json::parse(data);
    } catch (const nlohmann::json::parse_error& e) {
        throw jsonError(e.id, safeJsonWhat(e));
    }
}

std::string safeJsonWhat(const std::exception& e) {
    // Everything from the quote of the last bytes read on may be payload.
    std::string w = e.what();
    auto cut = w.find("; last read: ");
    if (cut != std::string::npos) w.erase(cut);
    return w;
}

json redactSecrets(const json& value) {
    return redactBelow(value, 0);
}

uint32_t randomTaskId() {
    uint32_t id = 0;
    // Zero is drawn again, since it cannot name a task.
    while (id == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
            std::random_device rd("default");
            id = rd();
        }
    }
    return id;
}

}  // namespace Qvcp
