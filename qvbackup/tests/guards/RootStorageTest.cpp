// A root job's store: the customer (nobody) owns a directory on the way, a
// file or link inside, or the link that is the store's path; each is refused
// with its reason, and a store of root's or of the tools' account passes.
#include "guards/RootStorage.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

class RootStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        struct passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobody = pw->pw_uid;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }
    // A fresh store like a repository: a config file and a locks directory.
    void freshStore() {
        std::filesystem::remove_all(dir.file("s"));
        for (const char* d : {"s", "s/repo", "s/repo/locks", "secret"})
            std::filesystem::create_directories(dir.file(d));
        for (const char* d : {"s", "s/repo", "s/repo/locks"}) chmod(dir.file(d).c_str(), 0700);
        std::ofstream(dir.file("s/repo/config")) << "[repository]\n";
        chmod(dir.file("s/repo/config").c_str(), 0600);
    }
    std::string refusal(const std::function<void()>& plant, std::optional<uint32_t> tools = std::nullopt,
                        const std::string& path = "s/repo") {
        freshStore();
        if (plant) plant();
        try {
            RootStorage::check(dir.file(path), tools);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    void own(const std::string& name) { ASSERT_EQ(lchown(dir.file(name).c_str(), nobody, nobody), 0); }
    void link(const std::string& to, const std::string& name, bool hers = true) {
        std::filesystem::remove_all(dir.file(name));
        ASSERT_EQ(symlink(to.c_str(), dir.file(name).c_str()), 0);
        if (hers) own(name);
    }

    qvtest::TempDir dir;
    uid_t nobody = 0;
};

TEST_F(RootStorageTest, RefusesWhatAnotherAccountCanChangeAndSaysWhy) {
    const std::string repo = dir.file("s/repo");
    const std::string prefix = "Refused the storage (" + repo + "): ";
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"her link at the lock roster", [&] { link(dir.file("secret"), "s/repo/lock.roster"); },
         "it holds the link 'lock.roster'"},
        {"root's link inside too", [&] { link(dir.file("secret"), "s/repo/locks/x", false); },
         "it holds the link 'locks/x'"},
        {"her file inside", [&] { own("s/repo/locks"); },
         "it holds 'locks', which others than root can change"},
        {"a file others can write", [&] { chmod(dir.file("s/repo/config").c_str(), 0660); },
         "it holds 'config', which others than root can change"},
        {"a FIFO inside", [&] { mkfifo(dir.file("s/repo/locks/f").c_str(), 0600); },
         "it holds 'locks/f', which is neither a file nor a directory"},
        {"her directory on the way", [&] { own("s"); },
         "others than root can change '" + dir.file("s") + "'"},
        {"the store itself hers", [&] { own("s/repo"); }, "others than root can change '" + repo + "'"},
        {"a store others can write", [&] { chmod(dir.file("s/repo").c_str(), 01777); },
         "others than root can change '" + repo + "'"},
        {"her link as the store's path",
         [&] {
             chmod(dir.file("s").c_str(), 0777);
             std::filesystem::rename(dir.file("s/repo"), dir.file("other"));
             link(dir.file("other"), "s/repo");
         },
         "the link '" + repo + "' can be changed by others than root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir.file("other"));
        EXPECT_EQ(refusal(c.plant), prefix + c.reason);
    }
    // A store still to be made where others may put their own first.
    EXPECT_EQ(refusal(
                  [&] {
                      std::filesystem::create_directory(dir.file("s/open")),
                          chmod(dir.file("s/open").c_str(), 01777);
                  },
                  std::nullopt, "s/open/new"),
              "Refused the storage (" + dir.file("s/open/new") + "): others than root can change '" +
                  dir.file("s/open") + "'");
}

TEST_F(RootStorageTest, AcceptsStoresOfRootAndOfTheToolsAccount) {
    EXPECT_EQ(refusal({}), "");
    // Root's own link on the way is followed.
    EXPECT_EQ(refusal([&] { link(dir.file("s"), "sl", false); }, std::nullopt, "sl/repo"), "");
    // The tools' account's store and files.
    EXPECT_EQ(refusal([&] { own("s/repo"), own("s/repo/config"); }, nobody), "");
    // Not there yet: made by the tool below root's directory.
    EXPECT_EQ(refusal({}, std::nullopt, "s/new/repo"), "");
}

}  // namespace
