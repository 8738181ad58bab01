/*
 * Reads and copies members of a command's JSON payload, and words the complaint when some are
 * missing.
 */
#include "client/link/CommandPayload.h"

#include "Util/Util.h"

const std::string& requiredString(const json& payload, const char* key) {
    return payload.at(key).get_ref<const std::string&>();
}

const std::string& indexedString(json& payload, const char* key) {
    // Needs a mutable payload, since an absent key is inserted as null. The reference points into
    // the payload and must not outlive it.
    return payload[key].get_ref<const std::string&>();
}

void copyPresentMember(json& reply, const json& payload, const char* key) {
    auto it = payload.find(key);
    if (it != payload.end()) reply[key] = *it;
}

std::optional<std::string> missingMembers(const json& payload, const char* request,
                                          std::initializer_list<const char*> keys) {
    if (Util::jsonContainsAll(payload, std::vector<const char*>(keys))) return std::nullopt;
    std::string names;
    size_t left = keys.size();
    for (const char* key : keys) {
        names += key;
        // Counts the keys still to come: for a, b, c it is 2 after a (", "), 1 after b (" and ")
        // and 0 after c.
        --left;
        if (left > 1) names += ", ";
        if (left == 1) names += " and ";
    }
    return std::string("Malformed ") + request + " request: check that " + names +
           (keys.size() == 1 ? " is" : " are") + " set in payload json";
}
