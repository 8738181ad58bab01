// QV.fs through qvlua scripts.

#include "QvluaScript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using qvtest::runLuaResult;

// Drives QV.fs from Lua scripts on a temporary directory and then looks at the result from C++, so
// that modes and owners are not taken from the functions under test. This helper uses lstat, which
// reports a symbolic link itself and not its target; on failure it records the error and returns a
// zeroed struct. Changing owners to nobody needs root.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(QvluaFsTest, FileWorkflowUnderTheRunnersUmask) {
    qvtest::TempDir dir;
    dir.write("site.ini", "; site\nname = shop\n[db]\nhost=localhost\n");
    // The steps build on each other: the directories must exist before the copy, and the counts of
    // 2 (img and site.ini) hold only before the rename. parse_ini puts keys from all sections into
    // one table, so host is found directly and '[db]' is nil. select('#') shows that an unset
    // default group returns no value at all, not nil.
    std::string script =
        std::string(qvtest::kShowResults) +
        "local base = arg[1]\n"
        "show(QV.fs.mkdir_rec(base .. '/www/shop/img', '2775', 'nobody', 'nogroup'))\n"
        "show(QV.fs.copy(base .. '/site.ini', base .. '/www/shop/site.ini'))\n"
        "show(QV.fs.setperm(base .. '/www/shop/site.ini', '640', 'nobody', 'nogroup'))\n"
        "local ini = QV.fs.parse_ini(base .. '/www/shop/site.ini')\n"
        "show(ini.name, ini.host, ini['[db]'])\n"
        "show(#QV.fs.glob(base .. '/www/shop/*'), QV.fs.filecount(base .. '/www/shop'))\n"
        "show(QV.fs.rename(base .. '/www/shop/site.ini', base .. '/www/site.ini'))\n"
        "show(QV.fs.is_file(base .. '/www/site.ini'), QV.fs.is_dir(base .. '/www/shop/img'))\n"
        "show(QV.fs.basename(base .. '/www/'), QV.fs.dirname('a/b'))\n"
        "QV.fs.setDefaultGroup('web', 'www-data')\n"
        "show(QV.fs.getDefaultGroup('web'), select('#', QV.fs.getDefaultGroup('mail')))\n"
        "show(QV.fs.rmdir(base .. '/none'))\n";
    auto r = runLuaResult(dir, script, {dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "[boolean:true]\n"
              "[boolean:true]\n"
              "[boolean:true]\n"
              "[string:shop][string:localhost][nil:nil]\n"
              "[number:2][number:2]\n"
              "[boolean:true]\n"
              "[boolean:true][boolean:true]\n"
              "[string:www][string:a]\n"
              "[string:www-data][number:0]\n"
              "[nil:nil][string:No such file or directory][number:2]\n");
    // One mkdir_rec call created all three levels, so each must have the mode and owner, not just
    // the last.
    for (const char* d : {"/www", "/www/shop", "/www/shop/img"}) {
        struct stat st = statOf(dir.path() + d);
        EXPECT_EQ(st.st_mode & 07777, 02775u) << d;  // not cut by qvlua's umask 077
        EXPECT_EQ(st.st_uid, 65534u) << d;
    }
    // Mode and group were set before the rename and must have moved with the file.
    struct stat ini = statOf(dir.file("www/site.ini"));
    EXPECT_EQ(ini.st_mode & 07777, 0640u);
    EXPECT_EQ(ini.st_gid, 65534u);
}

TEST(QvluaFsTest, QuotasOnThisKernelFailWithAMessage) {
    qvtest::TempDir dir;
    dir.write("file", "");
    // Why the first query fails depends on the file system, so only the presence of a message is
    // checked. The other two are refused for their arguments, a file in place of a directory and
    // an empty group name, and their texts are fixed.
    std::string script = std::string(qvtest::kShowResults) +
                         "local q, err = QV.fs.getUserQuota('nobody', arg[1])\n"
                         "show(q, type(err) == 'string' and #err > 0)\n"
                         "show(QV.fs.setGroupQuota('nogroup', arg[1] .. '/file', 100))\n"
                         "show(QV.fs.getGroupQuota('', arg[1]))\n";
    auto r = runLuaResult(dir, script, {dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "[nil:nil][boolean:true]\n"
              "[nil:nil][string:Supplied path is not a directory]\n"
              "[nil:nil][string:Empty/invalid group name]\n");
}

TEST(QvluaFsTest, WrongArgumentTypeStopsTheScript) {
    qvtest::TempDir dir;
    // The table stands where the mode belongs. The missing "after" proves that the error ended the
    // script and was not just returned.
    auto r = runLuaResult(
        dir, "io.write('before\\n') QV.fs.setperm('/x', {}, 'nobody', 'nogroup') io.write('after')");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "before\n");
    EXPECT_NE((r.err + r.out).find("bad argument #2"), std::string::npos) << r.err;
}

}  // namespace
