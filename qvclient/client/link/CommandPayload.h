#pragma once

#include "Util/Json.h"

#include <initializer_list>
#include <optional>
#include <string>

// The ways in which the agent's commands read their payload. The first four
// fail with the JSON library's own errors, which leave the handler and become
// the QVCP layer's error packet; their texts are what the panel sees, so each
// way keeps its own.

// A member the command cannot do without, as its string: an absent member is
// out_of_range 403 ("key '<key>' not found"), another type type_error 303, a
// payload that is not an object type_error 304.
const std::string& requiredString(const json& payload, const char* key);

// The same for a member converted to T: another type is the conversion's
// error (type_error 302 "type must be ..., but is ...").
template <typename T>
T requiredMember(const json& payload, const char* key) {
    return payload.at(key).get<T>();
}

// A member read with the index operator: an absent member is inserted as null
// (so a Lua function given the payload sees nil) and then fails as null does
// (type_error 303 here, "... actual type is null"); a payload that is neither
// an object nor null is type_error 305.
const std::string& indexedString(json& payload, const char* key);

// The same converted to T: an absent member fails with type_error 302 "type
// must be ..., but is null".
template <typename T>
T indexedMember(json& payload, const char* key) {
    return payload[key].get<T>();
}

// A member that may be left out: fallback when it is absent or the payload is
// no object; a present member of another type fails as in requiredMember.
template <typename T>
T optionalMember(const json& payload, const char* key, T fallback) {
    auto it = payload.find(key);
    return it != payload.end() ? it->get<T>() : fallback;
}

// Copies the member into the reply when the payload has it; otherwise the
// reply stays without it (unlike copying with the index operator, which
// leaves a null member).
void copyPresentMember(json& reply, const json& payload, const char* key);

// Nothing when the payload is an object that holds every key; else the line
// that names them: "Malformed <request> request: check that a, b and c are set
// in payload json" ("... that a is set ..." for a single key).
std::optional<std::string> missingMembers(const json& payload, const char* request,
                                          std::initializer_list<const char*> keys);
