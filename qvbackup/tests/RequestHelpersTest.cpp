/*
 * Checks the helpers a worker uses on incoming requests and on its own files: required JSON
 * pointers, version numbers, host names, scratch directories, clean-up after a dead worker and the
 * opening of regular files. The pure checks run through tables of input and expected result. The
 * others work on real directories, links, FIFOs and locks. A lock on the directory links two of
 * them: the scratch directory comes back with its lock held, and the clean-up leaves a locked
 * directory alone. The clean-up test gives files to other accounts, which takes root, and needs an
 * account called nobody.
 */
#include "RequestHelpers.h"
#include "VersionNumber.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// Builds each pointer from its text through the explicit constructor, which throws a parse error
// on malformed text such as one without a leading slash.
std::list<json::json_pointer> pointers(std::initializer_list<const char*> texts) {
    std::list<json::json_pointer> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

// The message for the pointers, or "" when none is missing.
std::string missing(const json& data, std::initializer_list<const char*> texts) {
    // Only runtime_error counts as the message for missing pointers. The JSON library's exceptions
    // derive from std::exception directly, so they pass through and fail the test instead of
    // looking like a missing field.
    try {
        requireJsonPointers(data, pointers(texts));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(RequireJsonPointers, PresenceTable) {
    // The keys "a/b" and "t~" can only be reached escaped, as ~1 for the slash and ~0 for the
    // tilde.
    const json data = {{"str", "x"},     {"nul", nullptr}, {"target", {{"type", nullptr}}},
                       {"list", {1, 2}}, {"a/b", 1},       {"t~", 1}};
    struct Case {
        const char* pointer;
        bool present;
    };
    // A null value counts as present, but nothing is below it. The empty pointer means the whole
    // document. The list has indexes 0 and 1, so 2 is past the end, and "01", "-" and "x" name no
    // element.
    const Case cases[] = {
        {"", true},           {"/nul", true},       {"/target/type", true}, {"/str/type", false},
        {"/nul/type", false}, {"/list/1", true},    {"/list/2", false},     {"/list/01", false},
        {"/list/-", false},   {"/list/x", false},   {"/a~1b", true},        {"/t~0", true},
        {"/none", false},     {"/list/0/x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(missing(data, {c.pointer}).empty(), c.present) << c.pointer;
    EXPECT_EQ(missing(data, {}), "");
}

TEST(RequireJsonPointers, NamesEveryMissingPointerInOrder) {
    // A missing parent does not hide its missing child: both are named.
    EXPECT_EQ(missing(json::object(), {"/cacheBaseDir", "/storage", "/storage/type"}),
              "Invalid JSON missing: '/cacheBaseDir', '/storage', '/storage/type'");
    // The message shows the pointers in their escaped form, and the present "/b" is left out of
    // it.
    EXPECT_EQ(missing({{"b", 1}}, {"/x/y~0", "/b", "/a~1c"}), "Invalid JSON missing: '/x/y~0', '/a~1c'");
}

TEST(RequireJsonPointers, HugeIndexIsTheLibrarysOutOfRange) {
    // The index has 23 digits, more than 64 bits can hold, and the error comes out as the
    // library's own type, not as the runtime_error for missing fields.
    EXPECT_THROW(requireJsonPointers({{"list", {1}}}, pointers({"/list/99999999999999999999999"})),
                 json::out_of_range);
}

TEST(VersionNumber, ValuesAndOrder) {
    struct Case {
        const char* text;
        uint64_t value;
    };
    // Each part moves the earlier ones up by a factor of 100: 1.2-beta.3 gives 1 * 10000 + 2 * 100
    // + 3 = 10203, the "-beta" being ignored. The number of parts matters: 1.0 has two and gives
    // 100. A trailing dot adds no part, so "0.9." gives 9, not 900.
    const Case cases[] = {
        {"0.9.5", 905},        {"0.16.4", 1604}, {" 0 . 9 . 5 ", 905}, {"0..9.5", 905},
        {"1.2-beta.3", 10203}, {"1.0", 100},     {"0.9.", 9},          {"", 0},
    };
    for (const Case& c : cases) {
        VersionNumber v(c.text);
        EXPECT_EQ(v.getValue(), c.value) << c.text;
        // The text stays as given, spaces included.
        EXPECT_EQ(v.getText(), c.text);
    }
    const VersionNumber min("0.9.5");
    EXPECT_TRUE(VersionNumber("0.9.4") < min);
    EXPECT_FALSE(VersionNumber("0.9.5") < min);
    // 1000 against 905. Compared as text, "0.10.0" would come before "0.9.5".
    EXPECT_TRUE(VersionNumber("0.10.0") > min);
    EXPECT_TRUE(VersionNumber("0.10.0") >= min);
    EXPECT_TRUE(VersionNumber("0.9.5") == min);
    EXPECT_TRUE(VersionNumber("0.09.5") <= min);
    EXPECT_TRUE(VersionNumber("0.9.6") != min);
}

TEST(VersionNumber, BadPartsThrowTheConversionsErrors) {
    // A part must start with a number; letters are ignored only after one, as in the table above.
    EXPECT_THROW(VersionNumber("v0.9.5"), std::invalid_argument);
    EXPECT_THROW(VersionNumber("0.x"), std::invalid_argument);
    EXPECT_THROW(VersionNumber("99999999999999999999.1"), std::out_of_range);
}

// A host goes into URLs and command lines: only names and address literals.
TEST(IsHostLiteral, NamesAndAddressLiteralsOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"backup.example.net", true},
        {"h_1-x.test", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"[::1]", true},
        {"[2001:db8::7]", true},
        {"", false},
        {"127.0.0.1/x/../y", false},  // a path that drops the port
        {"evil@host", false},         // URL user info
        {"host:2121", false},
        {"::1", false},  // IPv6 only in brackets
        {"[::1", false},
        {"[127.0.0.1]", false},
        {"[fe80::1%eth0]", false},
        {"-oProxyCommand=x", false},
        {"a..b", false},
        {"-a.b", false},
        {"a-.b", false},
        {"a.b.", false},
        {"999.1.1.1", false},
        {"h%2fx", false},
        {"h x", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(isHostLiteral(host), ok) << host;
    // 63 characters is the longest label DNS allows; one more is refused.
    EXPECT_TRUE(isHostLiteral(std::string(63, 'a') + ".b"));
    EXPECT_FALSE(isHostLiteral(std::string(64, 'a') + ".b"));
    // The loop stops at 256 characters, and the first 254 end in "abcdef", not in a dot. Every
    // label is short and well formed, so only the total length can be the reason for the refusal.
    std::string longName;
    while (longName.size() < 254) longName += "abcdefg.";
    EXPECT_FALSE(isHostLiteral(longName.substr(0, 254)));
}

TEST(MakeTempBackupDir, CreatesPrivateDistinctLockedDirectories) {
    // The descriptors carry the locks, so they must stay open until the checks below are done.
    UniqueFd holdA, holdB;
    std::string a = makeTempBackupDir(holdA), b = makeTempBackupDir(holdB);
    EXPECT_NE(a, b);
    for (const std::string& d : {a, b}) {
        EXPECT_EQ(d.rfind("/tmp/qvbackup.", 0), 0u);
        // 14 characters of prefix and 6 that differ from one directory to the next.
        EXPECT_EQ(d.size(), 20u);
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // Another open of it cannot take it while it is held.
        UniqueFd other(open(d.c_str(), O_RDONLY | O_DIRECTORY));
        // flock belongs to the open file description, so a second open conflicts even within the
        // same process. LOCK_NB makes it fail instead of waiting forever.
        EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
        rmdir(d.c_str());
    }
}

// What a killed worker left: its key files and its unlocked scratch
// directories go; anything that might be someone else's stays.
TEST(WorkerLeftovers, RemovesOnlyWhatADeadWorkerMade) {
    qvtest::TempDir dir;
    const std::string run = dir.file("run"), tmp = dir.file("tmp");
    for (const std::string& d : {run, run + "/cache", tmp}) mkdir(d.c_str(), 0700);
    std::ofstream(run + "/.daily_Ab12Cd") << "KEY";
    std::ofstream(run + "/qvbackup.pid") << "1";
    std::ofstream(dir.file("elsewhere")) << "x";
    symlink(dir.file("elsewhere").c_str(), (run + "/.link").c_str());

    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // mkdir's mode is cut by the umask, so chmod sets the exact one. The file inside means that
    // removal has to empty the directory first.
    auto scratch = [&](const char* name, mode_t mode, uid_t owner) {
        std::string d = tmp + "/" + name;
        mkdir(d.c_str(), mode);
        chmod(d.c_str(), mode);
        std::ofstream(d + "/shop-dump.ini") << "password=\"x\"\n";
        chown(d.c_str(), owner, owner);
        return d;
    };
    // From here each directory differs from a removable one in one point at most: dead and tools
    // have an accepted owner, live will be locked, open has a wider mode, other has a foreign
    // owner, unrelated has another prefix.
    std::string dead = scratch("qvbackup.dead01", 0700, 0);
    std::string tools = scratch("qvbackup.tool01", 0700, nobody->pw_uid);
    std::string live = scratch("qvbackup.live01", 0700, 0);
    std::string open = scratch("qvbackup.open01", 0755, 0);
    std::string other = scratch("qvbackup.user01", 0700, 12345);
    std::string unrelated = scratch("other.dead01", 0700, 0);
    symlink(dead.c_str(), (tmp + "/qvbackup.link01").c_str());
    // The local string named open hides the function, hence the leading colons.
    UniqueFd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY));
    // A shared lock is enough to mark the directory as in use.
    ASSERT_EQ(flock(held.get(), LOCK_SH), 0);

    // The locked one is counted, so the worker looks again once it is free.
    EXPECT_EQ(removeWorkerLeftovers(run + "/", tmp, nobody->pw_uid), 1u);

    EXPECT_FALSE(std::filesystem::exists(run + "/.daily_Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(run + "/qvbackup.pid"));
    EXPECT_TRUE(std::filesystem::exists(run + "/cache"));
    EXPECT_TRUE(std::filesystem::is_symlink(run + "/.link"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("elsewhere")));
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(tools));
    for (const std::string& kept : {live, open, other, unrelated})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    // The link's target is gone by now, so exists() would say false; is_symlink looks at the link
    // itself.
    EXPECT_TRUE(std::filesystem::is_symlink(tmp + "/qvbackup.link01"));

    // Its tool has ended now: the next look takes it.
    held.reset();
    // Nothing is locked any more, so the count of directories to come back for is 0.
    EXPECT_EQ(removeWorkerLeftovers(run + "/", tmp, nobody->pw_uid), 0u);
    EXPECT_FALSE(std::filesystem::exists(live));
}

// A FIFO or a link where a regular file is expected fails at once.
TEST(OpenRegularFile, RefusesWhatWouldBlockOrLeadElsewhere) {
    qvtest::TempDir dir;
    std::ofstream(dir.file("plain")) << "data";
    mkfifo(dir.file("fifo").c_str(), 0600);
    symlink(dir.file("plain").c_str(), dir.file("link").c_str());
    mkdir(dir.file("sub").c_str(), 0700);
    std::string failure;
    UniqueFd fd = openRegularFile(dir.file("plain"), failure);
    ASSERT_TRUE(fd.valid()) << failure;
    // Opening a FIFO for reading normally waits for a writer. Whatever keeps the open from
    // waiting, the descriptor handed out must be an ordinary blocking one.
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    struct Case {
        const char* name;
        const char* failure;
    } cases[] = {{"fifo", "Not a regular file"},
                 {"sub", "Not a regular file"},
                 {"link", "Too many levels of symbolic links"},
                 {"missing", "No such file or directory"}};
    for (const Case& c : cases) {
        // The first two cases expect the same text, so a leftover from one could pass for the
        // other.
        failure.clear();
        EXPECT_FALSE(openRegularFile(dir.file(c.name), failure).valid()) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
    }
}

}  // namespace
