#include "client/commands/AuthorizedKey.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace std::string_literals;

TEST(AuthorizedKeyTest, ReadsOptionLinesAndWritesThemBack) {
    struct Case {
        std::string line, comment;
        std::string key;
        json options;
        std::string written;
        // Escapes are kept when read and escaped again when written.
        bool readsBackAlike = true;
    };
    const std::vector<Case> cases = {
        {R"(no-pty,from="10.0.0.1,!10.0.0.2",command="echo x" ssh-ed25519 AAAAC3 me@host)",
         "laptop",
         "ssh-ed25519 AAAAC3 me@host",
         {{"command", "echo x"}, {"from", {"10.0.0.1", "!10.0.0.2"}}, {"no-pty", true}},
         "#!QV laptop\n"
         R"(command="echo x",from="10.0.0.1,!10.0.0.2",no-pty ssh-ed25519 AAAAC3 me@host)"},
        {R"(environment="A=1",environment="B=2" ssh-rsa AAAAB3)",
         "",
         "ssh-rsa AAAAB3",
         {{"environment", {"A=1", "B=2"}}},
         R"(environment="A=1",environment="B=2" ssh-rsa AAAAB3)"},
        // Collected options gather every item; from takes the last one; a
        // bare name that repeats stays a flag.
        {R"(permitopen="h:1",from="a",permitopen="h:2",from="b",no-pty,no-pty ssh-rsa K)",
         "",
         "ssh-rsa K",
         {{"from", {"b"}}, {"no-pty", true}, {"permitopen", {"h:1", "h:2"}}},
         R"(from="b",no-pty,permitopen="h:1",permitopen="h:2" ssh-rsa K)"},
        // A certificate's type has no options; an option whose name begins
        // like a type is one.
        {"ssh-rsa-cert-v01@openssh.com AAAA c", "", "ssh-rsa-cert-v01@openssh.com AAAA c", nullptr,
         "ssh-rsa-cert-v01@openssh.com AAAA c"},
        {"sk-ssh-ed25519-cert-v01@openssh.com AAAA", "", "sk-ssh-ed25519-cert-v01@openssh.com AAAA", nullptr,
         "sk-ssh-ed25519-cert-v01@openssh.com AAAA"},
        {R"(ecdsa-sha2-nistp256command="x",ssh-rsa ssh-ed25519 K)",
         "",
         "ssh-ed25519 K",
         {{"ecdsa-sha2-nistp256command", "x"}, {"ssh-rsa", true}},
         R"(ecdsa-sha2-nistp256command="x",ssh-rsa ssh-ed25519 K)"},
        {"  sk-ssh-ed25519@openssh.com AAAA  \r", "  pad \t", "sk-ssh-ed25519@openssh.com AAAA", nullptr,
         "#!QV pad\nsk-ssh-ed25519@openssh.com AAAA"},
        // A space or a tab outside double quotes ends the field (as sshd
        // reads it); blanks after it stay in the key.
        {R"(command="a b"  ssh-ed25519 X)",
         "",
         " ssh-ed25519 X",
         {{"command", "a b"}},
         R"(command="a b"  ssh-ed25519 X)"},
        {"command='a b' ssh-ed25519 X",
         "",
         "b' ssh-ed25519 X",
         {{"command", "'a"}},
         R"(command="'a" b' ssh-ed25519 X)"},
        {"no-pty\tx ssh-ed25519 X", "", "x ssh-ed25519 X", {{"no-pty", true}}, "no-pty x ssh-ed25519 X"},
        {"no-pty\tssh-ed25519 X", "", "ssh-ed25519 X", {{"no-pty", true}}, "no-pty ssh-ed25519 X"},
        // Read as sshd reads quoted values: only \" is an escape, so a
        // backslash stays what it is and a value reads back unchanged.
        {R"(command="echo \"hi there\"" ssh-ed25519 X)",
         "",
         "ssh-ed25519 X",
         {{"command", R"(echo "hi there")"}},
         R"(command="echo \"hi there\"" ssh-ed25519 X)"},
        {R"(command="X='a\b'; echo ${#X} \"$X\" \\\"",from="a\b" ssh-ed25519 X)",
         "",
         "ssh-ed25519 X",
         {{"command", R"(X='a\b'; echo ${#X} "$X" \\")"}, {"from", {R"(a\b)"}}},
         R"(command="X='a\b'; echo ${#X} \"$X\" \\\"",from="a\b" ssh-ed25519 X)"},
        // sshd splits the patterns of from at every comma, quotes or not.
        {R"(from="'a,b'" ssh-ed25519 X)",
         "",
         "ssh-ed25519 X",
         {{"from", {"'a", "b'"}}},
         R"(from="'a,b'" ssh-ed25519 X)"},
        // A line that starts with blanks and a hash is an entry, not a comment.
        {"  # ssh-ed25519 X", "", "ssh-ed25519 X", {{"#", true}}, "# ssh-ed25519 X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AuthorizedKey entry = AuthorizedKey::fromLine(c.line, c.comment);
        EXPECT_EQ(entry.key(), c.key);
        EXPECT_EQ(entry.options(), c.options);
        EXPECT_EQ(entry.toLine(), c.written);
        // What is written reads back as the same entry.
        const std::string written = entry.toLine();
        const size_t marker = written.find('\n');
        AuthorizedKey again =
            AuthorizedKey::fromLine(marker == std::string::npos ? written : written.substr(marker + 1),
                                    marker == std::string::npos ? "" : written.substr(5, marker - 5));
        EXPECT_EQ(again.id() == entry.id(), c.readsBackAlike);
    }
}

TEST(AuthorizedKeyTest, LinesThatAreNotEntries) {
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"", "options separator not found: "},
        {"   \t ", "options separator not found: "},
        {"no-pty", "options separator not found: no-pty"},
        {R"(command="a b ssh-ed25519 X)", R"(options separator not found: command="a b ssh-ed25519 X)"},
        {"environment=A=1 ssh-rsa K", "options entry formated invalid"},
        // \\" is a backslash and an escaped quote to sshd: the value never ends.
        {R"(command="a\\" ssh-ed25519 X)", R"(options separator not found: command="a\\" ssh-ed25519 X)"},
    };
    for (const auto& [line, message] : invalid) {
        SCOPED_TRACE(line);
        try {
            AuthorizedKey::fromLine(line, "c");
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // A name both as a flag and with a value, in either order, cannot be held
    // without losing one of them: one invalid line, nothing worse.
    for (const char* line :
         {R"(environment,environment="A=1" ssh-rsa K)", R"(environment="A=1",environment ssh-rsa K)",
          R"(command="x",command ssh-rsa K)"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(qvtest::errorText([&] { AuthorizedKey::fromLine(line, ""); }),
                  "options entry formated invalid");
    }
}

TEST(AuthorizedKeyTest, SplitsOutsideQuotes) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"(a,"b,c",d\,e,)", {"a", R"("b,c")", R"(d\,e)", ""}},
        {"", {""}},
        {"a", {"a"}},
        {"'x,y',z", {"'x,y'", "z"}},
        {R"("a\",b",c)", {R"("a\",b")", "c"}},
        {R"('a"',b)", {R"('a"')", "b"}},
        {R"(a\)", {R"(a\)"}},
        {R"("a,\)", {R"("a,\)"}},
        {",", {"", ""}},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(splitOutsideQuotes(text, ','), pieces) << text;
    EXPECT_EQ(splitOutsideQuotes(R"(from="a=b"=c)", '='),
              (std::vector<std::string>{"from", R"("a=b")", "c"}));
}

TEST(AuthorizedKeyTest, WritesOptionValuesByType) {
    const json options = {{"cert-authority", false}, {"command", "say \"hi\" \\o/"},
                          {"from", {"a", "b\"c"}},   {"environment", {"X=1", "Y=\"2\""}},
                          {"no-pty", true},          {"tunnel", 5},
                          {"other", {"x"}},          {"nested", {{"a", 1}}},
                          {"gone", nullptr}};
    EXPECT_EQ(AuthorizedKey::optionsToString(options),
              R"(command="say \"hi\" \o/",environment="X=1",environment="Y=\"2\"",from="a,b\"c",no-pty)");
    EXPECT_EQ(AuthorizedKey::optionsToString(nullptr), "");
    EXPECT_THROW(AuthorizedKey::optionsToString({{"from", {1}}}), json::type_error);
    // Options that are there but write nothing still leave the blank.
    EXPECT_EQ(AuthorizedKey::fromJson({{"key", "ssh-ed25519 X"}, {"options", {{"no-pty", false}}}}).toLine(),
              " ssh-ed25519 X");
    EXPECT_EQ(AuthorizedKey::fromJson({{"key", "ssh-ed25519 X"}, {"options", json::object()}}).toLine(),
              "ssh-ed25519 X");
}

TEST(AuthorizedKeyTest, IdentifierCoversTheWrittenForm) {
    EXPECT_EQ(AuthorizedKey::fromJson({{"key", "abc"}}).id(), "ungWv4");
    const AuthorizedKey plain = AuthorizedKey::fromJson({{"key", "ssh-ed25519 AAAA"}});
    const AuthorizedKey commented = AuthorizedKey::fromJson({{"key", "ssh-ed25519 AAAA"}, {"comment", "c"}});
    const AuthorizedKey restricted =
        AuthorizedKey::fromJson({{"key", "ssh-ed25519 AAAA"}, {"options", {{"no-pty", true}}}});
    EXPECT_NE(plain.id(), commented.id());
    EXPECT_NE(plain.id(), restricted.id());
    EXPECT_EQ(plain.id().size(), 6u);
    // Written forms that are equal share the identifier, however the line looked.
    EXPECT_EQ(AuthorizedKey::fromLine("  no-pty ssh-ed25519 AAAA", "").id(), restricted.id());
    EXPECT_EQ(AuthorizedKey::fromLine("no-pty ssh-ed25519 AAAA\n", "  ").id(), restricted.id());
}

TEST(AuthorizedKeyTest, JsonForms) {
    const AuthorizedKey entry = AuthorizedKey::fromLine(R"(command="x" ssh-ed25519 K)", "laptop");
    EXPECT_EQ(entry.toJson(), json({{"comment", "laptop"},
                                    {"identifier", entry.id()},
                                    {"key", "ssh-ed25519 K"},
                                    {"options", {{"command", "x"}}}}));
    const AuthorizedKey bare = AuthorizedKey::fromLine("ssh-ed25519 K", "");
    EXPECT_EQ(bare.toJson(), json({{"identifier", bare.id()}, {"key", "ssh-ed25519 K"}}));
    // The input form is taken as it is, untrimmed.
    const AuthorizedKey input = AuthorizedKey::fromJson({{"key", " k "}, {"comment", " c "}, {"x", 1}});
    EXPECT_EQ(input.key(), " k ");
    EXPECT_EQ(input.comment(), " c ");
    EXPECT_TRUE(input.options().is_null());
}

TEST(AuthorizedKeyTest, RefusesInputThatWouldBreakTheLine) {
    const std::string key = "ssh-ed25519 AAAA";
    const std::vector<json> refused = {
        json::array({key}),
        json::object(),
        {{"comment", "c"}},
        {{"key", key + "\nssh-ed25519 BBBB"}},
        {{"key", key + "\r"}},
        {{"key", key + "\0x"s}},
        {{"key", key}, {"comment", "x\nssh-ed25519 BBBB"}},
        {{"key", key}, {"comment", "x\r"}},
        {{"key", key}, {"options", {{"command", "a\nssh-ed25519 BBBB"}}}},
        {{"key", key}, {"options", {{"no-pty\nssh-ed25519 BBBB", true}}}},
        {{"key", key}, {"options", {{"from", {"a", "b\0"s}}}}},
        {{"key", key}, {"options", {{"environment", {"A=\r"}}}}},
        {{"key", key}, {"options", "no-pty"}},
        {{"key", key}, {"options", {"no-pty"}}},
        {{"key", key}, {"options", 1}},
        // A blank in a name would end the options field there and make the
        // rest of the name the key (without the forced command).
        {{"key", key},
         {"options", {{"command", "echo forced"}, {"agent-forwarding ssh-ed25519 BBBB x", true}}}},
        {{"key", key}, {"options", {{"no-pty,command=\"sh\"", true}}}},
        {{"key", key}, {"options", {{"", true}}}},
        // A trailing backslash would escape the closing quote.
        {{"key", key}, {"options", {{"command", "echo \\"}}}},
        {{"key", key}, {"options", {{"from", {"a,b"}}}}},
        {{"key", key}, {"options", {{"from", "a\"b"}}}},
    };
    for (const json& value : refused)
        EXPECT_THROW(AuthorizedKey::fromJson(value), std::invalid_argument) << value.dump();
    EXPECT_EQ(qvtest::errorText([] {
                  AuthorizedKey::fromJson({{"comment", "c"}});
              }),
              "'key' not found in authorized_keys json");
    EXPECT_THROW(AuthorizedKey::fromJson({{"key", 5}}), json::type_error);
    EXPECT_THROW(AuthorizedKey::fromJson({{"key", key}, {"comment", nullptr}}), json::type_error);
    EXPECT_NO_THROW(AuthorizedKey::fromJson({{"key", key}, {"options", nullptr}}));
}
