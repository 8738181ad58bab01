// Masking of the secrets a statement holds, in the forms servers show them.
#include "DB/dbSecrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DbSecrets, EscapedFormsAndCutStartsAreMasked) {
    struct Case {
        const char* secret;
        const char* text;
        const char* masked;
    } cases[] = {
        {"hunter2secret", "SELECT hunter2secret, hunter2secret", "SELECT ***, ***"},
        // As a MySQL literal holds it, and as a doubled-quote literal does.
        {"qu'ote\\pw", "IDENTIFIED BY 'qu\\'ote\\\\pw'", "IDENTIFIED BY '***'"},
        {"qu'ote\\pw", "VALUES ('qu''ote\\\\pw')", "VALUES ('***')"},
        {"qu'ote\\pw", "VALUES ('qu''ote\\pw')", "VALUES ('***')"},
        {"a\"b\nc", "near 'a\\\"b\\nc' at line 1", "near '***' at line 1"},
        // Servers cut long values with "...": the start before the cut goes.
        {"LongSecretValue123456", "Duplicate entry 'LongSecretValue123...' for key 'u'",
         "Duplicate entry '***...' for key 'u'"},
        {"qu'ote\\pw-and-more", "near 'qu\\'ote\\\\pw-an...'", "near '***...'"},
        {"LongSecretValue", "entry 'Long...' and 'Lon...'", "entry '***...' and 'Lon...'"},
        // Only a start of the secret counts, and only right before the cut.
        {"LongSecretValue", "entry 'Secret...' and 'LongSecret' ...",
         "entry 'Secret...' and 'LongSecret' ..."},
        {"pw", "pw... pw", "***... ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* secrets[] = {c.secret, nullptr};
        EXPECT_EQ(DB::maskSecrets(c.text, secrets), c.masked);
    }
    EXPECT_EQ(DB::maskSecrets("plain...", nullptr), "plain...");
}

}  // namespace
