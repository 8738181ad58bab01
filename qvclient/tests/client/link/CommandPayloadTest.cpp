/*
 * Pins how members are read from a command's JSON payload: which value comes back, when a fallback
 * is used, and the exact error text of a read that fails. The failure cases sit in a table whose
 * rows name the helper to call, and failureOf turns what it throws into text to compare. The other
 * tests call the helpers directly on small payloads, and the last one checks the message built for
 * absent keys.
 */
#include "client/link/CommandPayload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The error a read leaves with: the panel gets this text in the error packet.
std::string failureOf(const std::function<void()>& read) {
    // Only the library's own exceptions become text; any other type leaves this function and fails
    // the test.
    try {
        read();
    } catch (const json::exception& e) {
        return e.what();
    }
    // No row expects this text, so a read that wrongly succeeds fails its comparison.
    return "no failure";
}

TEST(CommandPayload, EachWayFailsWithItsOwnText) {
    // One string and one number: "port" gives a string read the wrong type, "missing" gives it no
    // member at all.
    const json object = {{"name", "web1"}, {"port", 8080}};
    const struct {
        const char* way;
        json payload;
        const char* key;
        const char* failure;
    } cases[] = {
        {"required", object, "missing", "[json.exception.out_of_range.403] key 'missing' not found"},
        {"required", object, "port",
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is number"},
        {"required", json::array(), "name", "[json.exception.type_error.304] cannot use at() with array"},
        {"required", nullptr, "name", "[json.exception.type_error.304] cannot use at() with null"},
        {"requiredMember", object, "missing", "[json.exception.out_of_range.403] key 'missing' not found"},
        {"requiredMember", object, "port",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"indexed", object, "missing",
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is null"},
        {"indexed", nullptr, "name",
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is null"},
        {"indexed", json::array(), "name",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"indexedMember", object, "missing",
         "[json.exception.type_error.302] type must be string, but is null"},
        {"optional", object, "port", "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, since an indexed read may insert the key; c.payload stays as
        // written for the failure message.
        json payload = c.payload;
        const std::string way = c.way;
        // The lambdas hold payload and c by reference, so read must run within this iteration.
        std::function<void()> read;
        if (way == "required")
            read = [&] { requiredString(payload, c.key); };
        else if (way == "requiredMember")
            read = [&] { requiredMember<std::string>(payload, c.key); };
        else if (way == "indexed")
            read = [&] { indexedString(payload, c.key); };
        else if (way == "indexedMember")
            read = [&] { indexedMember<std::string>(payload, c.key); };
        else
            read = [&] { optionalMember<std::string>(payload, c.key, "x"); };
        EXPECT_EQ(failureOf(read), c.failure) << c.way << " " << c.payload.dump() << " " << c.key;
    }
}

TEST(CommandPayload, ReadsPresentMembersAndFallsBackForOptionalOnes) {
    json payload = {{"name", "web1"}, {"port", 8080}};
    EXPECT_EQ(requiredString(payload, "name"), "web1");
    // Equal addresses show that the string is a reference into payload, not a copy.
    EXPECT_EQ(&requiredString(payload, "name"), &payload["name"].get_ref<const std::string&>());
    EXPECT_EQ(requiredMember<int>(payload, "port"), 8080);
    EXPECT_EQ(indexedString(payload, "name"), "web1");
    EXPECT_EQ(indexedMember<int>(payload, "port"), 8080);
    EXPECT_EQ(optionalMember<int>(payload, "port", 1), 8080);
    EXPECT_EQ(optionalMember<int>(payload, "absent", 1), 1);
    EXPECT_EQ(optionalMember<int>(json::array({1}), "port", 1), 1);
    EXPECT_EQ(optionalMember<int>(json(nullptr), "port", 1), 1);
    // The reads so far inserted nothing. This has to come before the indexed read of "absent"
    // below, which does.
    EXPECT_FALSE(payload.contains("absent"));

    json reply = json::object();
    copyPresentMember(reply, payload, "name");
    // An absent key adds nothing to reply, not even null; a payload that is an array adds nothing
    // either.
    copyPresentMember(reply, payload, "revision");
    copyPresentMember(reply, json::array({"name"}), "port");
    EXPECT_EQ(reply, (json{{"name", "web1"}}));

    // The index operator leaves the absent member behind as null.
    EXPECT_THROW(indexedString(payload, "absent"), json::type_error);
    // Must stop the test on failure: payload["absent"] on the next line would itself insert a null
    // and pass.
    ASSERT_TRUE(payload.contains("absent"));
    EXPECT_TRUE(payload["absent"].is_null());
}

TEST(CommandPayload, MissingMembersNamesTheKeysOfTheRequest) {
    const json payload = {{"random", 1}, {"path", "/"}};
    EXPECT_EQ(missingMembers(payload, "download", {"random", "path"}), std::nullopt);
    EXPECT_EQ(missingMembers(payload, "download", {}), std::nullopt);
    EXPECT_EQ(missingMembers(payload, "download", {"offset"}),
              "Malformed download request: check that offset is set in payload json");
    // Only size is absent, yet the text lists all three keys asked for.
    EXPECT_EQ(missingMembers(payload, "download", {"random", "path", "size"}),
              "Malformed download request: check that random, path and size are set in payload json");
    EXPECT_EQ(missingMembers(payload, "x", {"random", "size"}),
              "Malformed x request: check that random and size are set in payload json");
    // Present keys of something that is no object do not count.
    EXPECT_EQ(missingMembers(json::array({"random"}), "x", {"random"}),
              "Malformed x request: check that random is set in payload json");
}

}  // namespace
