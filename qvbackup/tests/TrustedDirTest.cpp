// Walking to a directory through links: only those that nobody but root (or
// the trusted account) can change are followed, and a refusal names the
// component.
#include "common/process/TrustedDir.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Turns the outcome of a walk into one string: the exception's message, or "" when open returns.
// Success and refusal can then share one expected column.
std::string walkError(const std::string& path, uint32_t trustedUid = 0) {
    try {
        TrustedDir::open(path, "Walk", trustedUid);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(TrustedDir, FollowsOnlyLinksNobodyElseCanChange) {
    // Only root can give files to nobody below, and the links left alone must belong to uid 0 for
    // the accepted cases to hold.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t nobody = pw->pw_uid;
    qvtest::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    for (const char* d : {"srv", "srv/www", "open", "cust"}) ASSERT_EQ(mkdir(dir.file(d).c_str(), 0755), 0);
    // Set by chmod because the umask would cut the mode given to mkdir. Anyone may add entries
    // here, so even root's own link inside is refused, sticky bit or not.
    ASSERT_EQ(chmod(dir.file("open").c_str(), 01777), 0);
    // As owner of the directory, nobody can replace any entry in it, including the link cust/www
    // that root owns.
    ASSERT_EQ(chown(dir.file("cust").c_str(), nobody, nobody), 0);
    std::ofstream(dir.file("srv/file")).close();
    // root's link in root's directory, as /var/www -> /srv/www.
    ASSERT_EQ(symlink(dir.file("srv/www").c_str(), dir.file("www").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("srv/www").c_str(), dir.file("open/www").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("srv/www").c_str(), dir.file("cust/www").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("srv/www").c_str(), dir.file("cust/hers").c_str()), 0);
    // lchown changes the link itself; chown would follow it and hand srv/www to nobody.
    ASSERT_EQ(lchown(dir.file("cust/hers").c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink("./srv/../srv", dir.file("rel").c_str()), 0);

    struct Case {
        std::string path;
        uint32_t trusted;
        std::string error;  // "" when reached
    };
    const std::string refused = "' can be changed by others than root";
    const Case cases[] = {
        {dir.file("www"), 0, ""},
        {dir.file("rel/www"), 0, ""},
        {dir.file("open/www"), 0,
         "Walk (" + dir.file("open/www") + "): the link '" + dir.file("open/www") + refused},
        {dir.file("cust/www"), 0,
         "Walk (" + dir.file("cust/www") + "): the link '" + dir.file("cust/www") + refused},
        {dir.file("cust/hers/x"), 0,
         "Walk (" + dir.file("cust/hers/x") + "): the link '" + dir.file("cust/hers") + refused},
        // Her own link, for a walk as her.
        {dir.file("cust/hers"), nobody, ""},
        {dir.file("srv/file/x"), 0,
         "Walk (" + dir.file("srv/file/x") + "): Not a directory at '" + dir.file("srv/file") + "'"},
        {dir.file("srv/none/x"), 0,
         "Walk (" + dir.file("srv/none/x") + "): No such file or directory at '" + dir.file("srv/none") +
             "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The whole message is compared, so the component is checked too: cust/hers/x must be
        // refused at cust/hers, not at x.
        EXPECT_EQ(walkError(c.path, c.trusted), c.error);
    }

    // The deepest directory only root controls, by the path that reached it.
    TrustedDir www = TrustedDir::open(dir.file("www"), "Walk");
    EXPECT_EQ(www.rootPath, dir.file("www"));
    TrustedDir cust = TrustedDir::open(dir.file("cust"), "Walk");
    // cust belongs to nobody, so the root-controlled part ends one level up.
    EXPECT_EQ(cust.rootPath, dir.path());
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(fstat(cust.rootFd.get(), &a), 0);
    ASSERT_EQ(stat(dir.path().c_str(), &b), 0);
    // The held descriptor and the reported path must lead to the same directory.
    EXPECT_EQ(a.st_ino, b.st_ino);
}

}  // namespace
