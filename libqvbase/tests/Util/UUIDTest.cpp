/*
 * Checks the text form and regeneration of UUIDs, and that an object built on UniqueId makes its
 * id at the first id() call and keeps it.
 */
#include "Util/UUID.h"

#include <gtest/gtest.h>

#include <regex>

#include "Util/UniqueId.h"

TEST(UUID, NilAndGeneratedForms) {
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", UUID().toString());
    UUIDv4 a, b;
    EXPECT_NE(a.toString(), b.toString());
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.toString(), form)) << a.toString();
    auto before = a.toString();
    // Regenerating through a base reference must still change the text of the derived object.
    UUID& base = a;
    base.regenerate();
    EXPECT_NE(before, a.toString());
    UUID nil;
    nil.regenerate();
    EXPECT_TRUE(std::regex_match(nil.toString(), form));
    UUID copy = a;
    EXPECT_EQ(a.toString(), copy.toString());
}

namespace {
// Reads the inherited members directly, because asking through id() would create the very id whose
// absence is tested.
struct TaggedRequest : UniqueId<UUIDv4> {
    bool made() const { return _id != nullptr; }
    uint32_t tag() const { return _tag; }
};
}  // namespace

TEST(UniqueId, MadeOnFirstUseAndKept) {
    auto r = std::make_unique<TaggedRequest>();
    EXPECT_FALSE(r->made());
    EXPECT_EQ(0u, r->tag());
    auto first = r->id().toString();
    EXPECT_TRUE(r->made());
    EXPECT_EQ(first, r->id().toString());
    // A second object, here a temporary, must get an id of its own.
    EXPECT_NE(first, TaggedRequest().id().toString());
    // Deleted through the base; the sanitizer build catches a leak here.
    std::unique_ptr<UniqueId<UUIDv4>> base = std::move(r);
    base.reset();
}
