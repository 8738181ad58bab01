// Root jobs against a customer's tree, with the real tools: the customer
// (nobody) planted links in the restore target and points the base path at
// root's files. Nothing outside the target changes, and what comes back from
// storage brings no device node and no set-uid file into the customer's tree.
#include "RootRestorePeerSuite.h"

namespace {

TEST_F(RootRestorePeer, PlantedLinksAndALinkedBasePathChangeNothingOutside) {
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.name);
        if (!qvtest::haveProgram(tool.name)) {
            if (qvtest::inCi()) FAIL() << tool.name << " missing";
            continue;
        }
        backUpAfresh(tool, {"index.php", "sub", "suid", "dev", "sparse"});
        if (HasFatalFailure()) return;
        json restore = tool.storage(*this, true);
        if (std::string(tool.name) == "restic") restore["name"] = channel->getArchiveName();

        plantTarget();
        ASSERT_TRUE(operate(maker(tool), "restore", restore, file("cust/dst"))) << channel->getError();
        outsideUnchanged();
        struct stat st {};
        ASSERT_EQ(lstat(file("cust/dst/index.php").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(qvtest::readFile(file("cust/dst/index.php")), "new\n");
        ASSERT_EQ(lstat(file("cust/dst/sub").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(qvtest::readFile(file("cust/dst/sub/file")), "subfile\n");
        // root's set-id file keeps its content, not its bits; no device.
        ASSERT_EQ(lstat(file("cust/dst/suid").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(lstat(file("cust/dst/dev").c_str(), &st), -1);
        // restic 0.14 writes a hole's zeros; the others leave it a hole (borg
        // all but the chunk that holds data).
        ASSERT_EQ(lstat(file("cust/dst/sparse").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 64 << 20);
        if (std::string(tool.name) != "restic") {
            EXPECT_LT(st.st_blocks, 32768);
        }
        // Nothing of the private directory is left.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".qvbackup-restore."), std::string::npos) << e.path();

        // One file, below a directory the customer made a link.
        plantTarget();
        ASSERT_TRUE(operate(maker(tool), "restore", restore, file("cust/dst"), {"sub/file"}))
            << channel->getError();
        outsideUnchanged();
        EXPECT_EQ(qvtest::readFile(file("cust/dst/sub/file")), "subfile\n");

        // A base path through the customer's link: refused, by name.
        for (const char* kind : {"restore", "backup"}) {
            SCOPED_TRACE(kind);
            json target = std::string(kind) == "restore" ? restore : tool.storage(*this, false);
            if (std::string(kind) == "backup") target["name"] = "second";
            // The start throws, or the run fails.
            std::string error;
            try {
                EXPECT_FALSE(operate(maker(tool), kind, target, file("cust/link"), {"index.php"}));
                error = channel->getError();
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_NE(error.find("the link '" + file("cust/link") + "' can be changed by others"),
                      std::string::npos)
                << error;
            if (std::string(kind) == "backup") {
                // Nothing of root's went into the customer's storage.
                EXPECT_EQ(backuptest::runCommand("grep -rl \"root's secret\" " + file("store") + " | wc -l"),
                          "0\n");
            }
            outsideUnchanged();
        }
    }
    Channels::Restic::resetVersionCheck();
}

// restic makes the paths it backs up absolute and reads by them: the
// customer swaps her base directory, and a directory in it, for links to
// root's while root's restic runs (a wrapper holds restic until the swap is
// done). The snapshot holds her files at the path it always had, and none
// of root's.
RootRestorePeer::Make RootRestorePeer::resticMaker(const std::string& cacheBase) {
    return [this, cacheBase](const std::string& statusName, Channels::Channel::FinishedCb report) {
        std::unique_ptr<Channels::Channel> made = tools[0].make(*this, statusName, std::move(report));
        if (!cacheBase.empty()) static_cast<Channels::Restic&>(*made).cacheBaseDir = cacheBase;
        return made;
    };
}

bool RootRestorePeer::resticBackupWhileSwapping(const json& storage, const std::string& base,
                                                const std::list<std::string>& paths,
                                                const std::function<void()>& swap,
                                                const std::string& cacheBase) {
    realRestic = backuptest::runCommand("command -v restic | tr -d '\\n'");
    const std::string mark = file("mark");
    const std::string go = file("go");
    std::filesystem::remove(mark);
    std::filesystem::remove(go);
    std::filesystem::create_directory(file("bin"));
    std::ofstream(file("bin/restic")) << "#!/bin/sh\n"
                                         "for a in \"$@\"; do\n"
                                         "  if [ \"$a\" = backup ]; then\n"
                                         "    : > "
                                      << mark
                                      << "\n"
                                         "    i=0; while [ ! -e "
                                      << go
                                      << " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                                         "  fi\n"
                                         "done\n"
                                         "exec "
                                      << realRestic << " \"$@\"\n";
    EXPECT_EQ(chmod(file("bin/restic").c_str(), 0755), 0);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (file("bin") + ":" + oldPath).c_str(), 1);
    std::thread customer([&] {
        for (int i = 0; i < 300 && !std::filesystem::exists(mark); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        swap();
        std::ofstream(go).close();
    });
    Make make = resticMaker(cacheBase);
    bool ok = operate(make, "init", storage);
    if (ok) ok = operate(make, "backup", storage, base, paths);
    std::ofstream(go).close();
    customer.join();
    setenv("PATH", oldPath.c_str(), 1);
    Channels::Restic::resetVersionCheck();
    return ok;
}

TEST_F(RootRestorePeer, ResticBackupKeepsItsBaseWhenTheCustomerSwapsIt) {
    QV_REQUIRE_PROGRAM("restic");
    for (const char* d : {"home", "home/cust", "home/cust/site", "home/cust/site/sub"})
        std::filesystem::create_directory(file(d));
    std::ofstream(file("home/cust/site/index.php")) << "new\n";
    std::ofstream(file("home/cust/site/sub/file")) << "subfile\n";
    for (const char* mine : {"home/cust", "home/cust/site", "home/cust/site/sub", "home/cust/site/index.php"})
        ASSERT_EQ(chown(file(mine).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    const std::string base = file("home/cust/site");
    bool ok = resticBackupWhileSwapping(tools[0].storage(*this, false), base, {"index.php", "sub"}, [&] {
        swapForSecret(base + "/sub");
        swapForSecret(base);
    });
    ASSERT_TRUE(ok) << channel->getError();
    EXPECT_TRUE(std::filesystem::is_symlink(base));

    const std::string restic = "RESTIC_PASSWORD=repo-pass " + realRestic + " -r " + file("store/repo") + " ";
    const std::string snapshot = channel->getArchiveName();
    // The snapshot records the base's path as always; its tree holds the
    // paths as given, her file and her link, nothing through the link.
    const std::string listed = resticLs(file("store/repo"), snapshot);
    EXPECT_NE(listed.find("of [" + base + "/index.php " + base + "/sub]"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\n/index.php\n/sub\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("/sub/"), std::string::npos) << listed;
    EXPECT_EQ(backuptest::runCommand(restic + "dump " + snapshot + " /index.php 2>&1"), "new\n");
    const std::string links = resticLs(file("store/repo"), "-l " + snapshot);
    EXPECT_NE(links.find("/sub -> " + file("outside/secretdir")), std::string::npos) << links;
    outsideUnchanged();
}

// A customer's directory inside a base of root's, "/" itself or one that
// holds restic's repository and cache: a path through her directory that
// she turns into a link to root's directory while restic starts leads
// nowhere; root's part stays writable for the repository and the cache.
TEST_F(RootRestorePeer, ResticBackupOfARootBaseFollowsNoLinkOfTheCustomers) {
    QV_REQUIRE_PROGRAM("restic");
    for (const char* d : {"var", "var/www", "var/www/cust", "var/www/cust/sub", "var/backup", "var/cache"})
        std::filesystem::create_directory(file(d));
    std::ofstream(file("var/www/cust/index.php")) << "new\n";
    std::ofstream(file("var/www/cust/sub/index.php")) << "her sub page\n";
    for (const char* mine :
         {"var/www/cust", "var/www/cust/sub", "var/www/cust/index.php", "var/www/cust/sub/index.php"})
        ASSERT_EQ(chown(file(mine).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    const std::string site = file("var/www/cust");
    struct Case {
        std::string base;
        std::string site;  // from the base
        std::string repo;
        std::string cacheBase;
    } cases[] = {
        {"/", site.substr(1), file("store/repo"), ""},
        {file("var"), "www/cust", file("var/backup/repo"), file("var/cache/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        std::filesystem::remove_all(c.repo);
        if (std::filesystem::is_symlink(site + "/sub")) {
            std::filesystem::remove(site + "/sub");
            std::filesystem::rename(site + "/sub.old", site + "/sub");
        }
        json storage = tools[0].storage(*this, false);
        storage["path"] = c.repo;
        // restic 0.14 fails on the path it cannot follow; either way the
        // secret is in no snapshot.
        resticBackupWhileSwapping(
            storage, c.base, {c.site + "/index.php", c.site + "/sub/index.php"},
            [&] { swapForSecret(site + "/sub"); }, c.cacheBase);
        // Her whole directory, with her link in it, as root's backup has it.
        ASSERT_TRUE(operate(resticMaker(c.cacheBase), "backup", storage, c.base, {c.site}))
            << channel->getError();
        const std::string restored = file("restored");
        std::string found;
        for (const std::string& snapshot :
             StringUtil::split(backuptest::runCommand(
                                   "RESTIC_PASSWORD=repo-pass " + realRestic + " -r " + c.repo +
                                   " snapshots --json | grep -o '\"short_id\":\"[0-9a-f]*' | cut -d'\"' -f4"),
                               "\n")) {
            if (snapshot.empty()) continue;
            std::filesystem::remove_all(restored);
            backuptest::runCommand("RESTIC_PASSWORD=repo-pass " + realRestic + " -r " + c.repo + " restore " +
                                   snapshot + " --target " + restored + " 2>&1");
            found += backuptest::runCommand("grep -r . " + restored + " 2>&1");
        }
        EXPECT_NE(found.find("/cust/index.php:new"), std::string::npos) << found;
        EXPECT_EQ(found.find("root's secret"), std::string::npos) << found;
        if (!c.cacheBase.empty()) {
            EXPECT_TRUE(std::filesystem::exists(c.cacheBase + "0"));
        }
    }
    outsideUnchanged();
}

// The way to restic and its loader runs through root's links in /usr
// (/usr/lib64/ld-linux-x86-64.so.2 is one): a base of /usr still runs it.
TEST_F(RootRestorePeer, ResticBackupOfABaseHoldingTheToolsLinksRuns) {
    QV_REQUIRE_PROGRAM("restic");
    const std::string real =
        std::filesystem::canonical(backuptest::runCommand("command -v restic | tr -d '\\n'")).string();
    ASSERT_TRUE(real.starts_with("/usr/")) << real;
    json storage = tools[0].storage(*this, false);
    ASSERT_TRUE(operate(maker(tools[0]), "init", storage)) << channel->getError();
    ASSERT_TRUE(operate(maker(tools[0]), "backup", storage, "/usr", {real.substr(5)})) << channel->getError();
    realRestic = real;
    const std::string listed = resticLs(file("store/repo"), channel->getArchiveName());
    EXPECT_NE(listed.find(" of [" + real + "]"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\n" + real.substr(4) + "\n"), std::string::npos) << listed;
}

// Root's backup of a path through the customer's directory: she has made a
// directory on that path a link to root's private directory. Each tool
// refuses the path with the same text, and nothing of root's is stored.
TEST_F(RootRestorePeer, ABackupPathThroughACustomersLinkIsRefusedByEveryTool) {
    for (const char* d : {"home", "home/cust"}) std::filesystem::create_directory(file(d));
    ASSERT_EQ(chown(file("home/cust").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    std::filesystem::create_directory(file("home/cust/sub"));
    std::ofstream(file("home/cust/sub/index.php")) << "her page\n";
    std::ofstream(file("home/cust/index.php")) << "her index\n";
    swapForSecret(file("home/cust/sub"));
    ASSERT_TRUE(std::filesystem::is_symlink(file("home/cust/sub")));
    forEachTool([&](const Tool& tool) {
        std::filesystem::remove_all(file("store"));
        std::filesystem::create_directory(file("store"));
        ASSERT_EQ(chown(file("store").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        if (std::string(tool.name) != "tar") {
            ASSERT_TRUE(operate(maker(tool), "init", tool.storage(*this, false))) << channel->getError();
        }
        std::string error;
        try {
            EXPECT_FALSE(operate(maker(tool), "backup", tool.storage(*this, false), file("home"),
                                 {"cust/index.php", "cust/sub/index.php"}));
            error = channel->getError();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("Failed to pin the backup directory (" + file("home") +
                             "): the path 'cust/sub/index.php' runs through the link 'cust/sub'"),
                  std::string::npos)
            << error;
        EXPECT_EQ(backuptest::runCommand("grep -rl \"root's secret\" " + file("store") + " | wc -l"), "0\n");
        outsideUnchanged();
    });
}

// The same path, hers while the job looks at it: she swaps her directory on
// it for a link to root's private directory after the job's check, as the
// tool starts (a wrapper, as nobody, before it runs the real tool). The tool
// follows no link of hers, whatever the base, and root's file is stored by
// none.
TEST_F(RootRestorePeer, ACustomersDirectorySwappedForALinkAsTheToolStartsLeadsNowhere) {
    for (const char* d : {"home", "home/cust", "home/cust/sub"}) std::filesystem::create_directory(file(d));
    std::ofstream(file("home/cust/sub/index.php")) << "her page\n";
    std::ofstream(file("home/cust/index.php")) << "her index\n";
    for (const char* mine : {"home/cust", "home/cust/sub", "home/cust/sub/index.php", "home/cust/index.php"})
        ASSERT_EQ(chown(file(mine).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    const std::string sub = file("home/cust/sub");
    const std::string bin = file("bin");
    std::filesystem::create_directory(bin);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The argument that marks the run that reads the paths.
    const std::map<std::string, std::string> backupWord = {
        {"restic", "backup"}, {"borg", "create"}, {"tar", "-cvvPf"}};
    forEachTool([&](const Tool& tool) {
        const std::string real =
            backuptest::runCommand(std::string("command -v ") + tool.name + " | tr -d '\\n'");
        for (const std::string& base : {file("home"), std::string("/")}) {
            SCOPED_TRACE(base);
            const std::string from = base == "/" ? file("home").substr(1) + "/" : "";
            if (std::filesystem::is_symlink(sub)) {
                std::filesystem::remove(sub);
                std::filesystem::rename(sub + ".old", sub);
            }
            std::filesystem::remove_all(file("store"));
            std::filesystem::create_directory(file("store"));
            ASSERT_EQ(chown(file("store").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
            if (std::string(tool.name) != "tar") {
                ASSERT_TRUE(operate(maker(tool), "init", tool.storage(*this, false))) << channel->getError();
            }
            const std::string wrapper = dir.write(
                "bin/" + std::string(tool.name),
                StringUtil::sprintf("#!/bin/sh\n"
                                    "for a in \"$@\"; do\n"
                                    "  [ \"$a\" = '%s' ] || continue\n"
                                    "  setpriv --reuid=%u --regid=%u --clear-groups sh -c "
                                    "'mv \"$1\" \"$1.old\" && ln -s \"$2\" \"$1\"' sh '%s' '%s' || exit 99\n"
                                    "done\n"
                                    "exec '%s' \"$@\"\n",
                                    backupWord.at(tool.name).c_str(), nobody.pw_uid, nobody.pw_gid,
                                    sub.c_str(), file("outside/secretdir").c_str(), real.c_str()));
            ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
            setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
            std::string error;
            bool ok = false;
            try {
                ok = operate(maker(tool), "backup", tool.storage(*this, false), base,
                             {from + "cust/index.php", from + "cust/sub/index.php"});
                error = channel->getError();
            } catch (const std::exception& e) {
                error = e.what();
            }
            setenv("PATH", oldPath.c_str(), 1);
            std::filesystem::remove(wrapper);
            // The swap was made: the tool ran after it.
            ASSERT_TRUE(std::filesystem::is_symlink(sub)) << error;
            EXPECT_EQ(backuptest::runCommand("grep -rl \"root's secret\" " + file("store") + " | wc -l"),
                      "0\n");
            outsideUnchanged();
            // A tool that could not read the path may fail the job; what a
            // job that went well stored comes back without root's file.
            if (ok) {
                const std::string restored = file("restored");
                freshDir(restored, 0);
                ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), restored))
                    << channel->getError();
                const std::string found = backuptest::runCommand("grep -r . " + restored + " 2>&1");
                EXPECT_NE(found.find("cust/index.php:her index"), std::string::npos) << found;
                EXPECT_EQ(found.find("root's secret"), std::string::npos) << found;
            }
        }
    });
}

// A hand-made archive in the customer's storage, as no backup would make it:
// set-uid and set-gid files of root's and of another account's, and both
// kinds of device, world-writable. Restored by root into the customer's tree,
// every file is hers and keeps its content without the bits (her own set-uid
// file and another account's set-uid copy of a program alike), and no device
// appears.
TEST_F(RootRestorePeer, CraftedTarArchiveBringsNoDeviceAndNoForeignSetId) {
    QV_REQUIRE_PROGRAM("tar");
    const std::string script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    def add(name, mode, uid, kind=tarfile.REGTYPE, data=b'#!/bin/sh\n', major=0, minor=0):
        info = tarfile.TarInfo(name)
        info.mode, info.uid, info.gid, info.type = mode, uid, uid, kind
        info.devmajor, info.devminor = major, minor
        info.size = len(data) if kind == tarfile.REGTYPE else 0
        t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    add('rootshell', 0o4755, 0)
    add('groupshell', 0o2755, 0)
    add('other', 0o6755, 1)
    add('own', 0o4755, int(sys.argv[2]))
    add('mem', 0o666, 0, tarfile.CHRTYPE, major=1, minor=1)
    add('disk', 0o666, 0, tarfile.BLKTYPE, major=7, minor=0)
)";
    const std::string archive = file("store/crafted.tar");
    std::ofstream(file("craft.py")) << script;
    backuptest::runCommand("/usr/bin/python3 " + file("craft.py") + " " + archive + " " +
                           std::to_string(nobody.pw_uid));
    ASSERT_TRUE(std::filesystem::exists(archive));
    ASSERT_EQ(chown(archive.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    plantTarget();
    json restore = tools[2].storage(*this, true);
    restore["name"] = "crafted.tar";
    ASSERT_TRUE(operate(maker(tools[2]), "restore", restore, file("cust/dst"))) << channel->getError();
    struct Want {
        const char* name;
        unsigned mode;
    };
    for (const Want& w :
         {Want{"rootshell", 0755}, Want{"groupshell", 0755}, Want{"other", 0755}, Want{"own", 0755}}) {
        SCOPED_TRACE(w.name);
        struct stat st {};
        ASSERT_EQ(lstat(file(std::string("cust/dst/") + w.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, w.mode);
        EXPECT_EQ(st.st_uid, nobody.pw_uid);
        EXPECT_EQ(st.st_gid, nobody.pw_gid);
    }
    for (const char* device : {"mem", "disk"})
        EXPECT_FALSE(std::filesystem::exists(file(std::string("cust/dst/") + device)));
    outsideUnchanged();
}

// A hand-made archive in the customer's storage, restored by root into her
// tree: an entry that climbs out by "..", onto another customer's file; a
// link to another customer's directory, then a file through it; a hard link
// to a private file of root's. borg 1.2 run freely writes all three; the
// tool of a root restore writes nothing outside its own directory, and the
// job does not answer OK for what it could not write. One row per tool that
// takes such an archive (restic has no hand-made snapshots).
TEST_F(RootRestorePeer, AHandMadeArchiveWritesNothingOutsideTheToolsDirectory) {
    const std::string script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:
    def add(name, kind=tarfile.REGTYPE, data=b'', link='', mode=0o644):
        info = tarfile.TarInfo(name)
        info.type, info.mode, info.linkname = kind, mode, link
        info.size = len(data) if kind == tarfile.REGTYPE else 0
        t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    add('web', tarfile.DIRTYPE, mode=0o755)
    add('web/index.php', data=b'fine\n')
    add('web/../../../other/index.php', data=b'evil\n')
    add('web/lnk', tarfile.SYMTYPE, link=sys.argv[2])
    add('web/lnk/evil', data=b'through\n')
    add('web/hl', tarfile.LNKTYPE, link='web/../../../outside/private')
)";
    std::ofstream(file("craft.py")) << script;
    const std::string crafted = file("crafted.tar");
    backuptest::runCommand("/usr/bin/python3 " + file("craft.py") + " " + crafted + " " + file("other"));
    ASSERT_TRUE(std::filesystem::exists(crafted));
    forEachTool([&](const Tool& tool) {
        const bool borg = std::string(tool.name) == "borg";
        if (std::string(tool.name) == "restic") return;
        std::filesystem::remove_all(file("store"));
        std::filesystem::create_directory(file("store"));
        json restore = tool.storage(*this, true);
        if (borg) {
            ASSERT_TRUE(operate(maker(tool), "init", tool.storage(*this, false))) << channel->getError();
            const std::string out = backuptest::runCommand(
                "BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + file("cache") + " borg import-tar " +
                file("store/repo") + "::daily " + crafted + " 2>&1; echo rc=$?");
            ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
        } else {
            std::filesystem::copy_file(crafted, file("store/daily.tar"));
        }
        ASSERT_EQ(chown(file("store").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        freshDir(file("other"), 0);
        std::ofstream(file("other/index.php")) << "theirs\n";
        std::ofstream(file("outside/private")) << "root's private\n";
        ASSERT_EQ(chmod(file("outside/private").c_str(), 0600), 0);
        const std::string dst = file("cust/dst");
        freshDir(dst, nobody.pw_uid);
        bool ok = false;
        std::string error;
        try {
            ok = operate(maker(tool), "restore", restore, dst);
            error = channel->getError();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(qvtest::readFile(file("other/index.php")), "theirs\n");
        EXPECT_FALSE(std::filesystem::exists(file("other/evil")));
        struct stat st {};
        ASSERT_EQ(stat(file("outside/private").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        const std::string found = backuptest::runCommand("grep -r . " + dst + " 2>&1; true");
        EXPECT_EQ(found.find("root's private"), std::string::npos) << found;
        if (borg) {
            EXPECT_FALSE(ok) << "borg could not write what the archive holds, and the job said OK";
        }
        outsideUnchanged();
    });
}

// The target is the root of a file system the customer owns, so nothing on
// it belongs to root alone: tar and borg, which work from their working
// directory, restore through a staging directory in the target itself, and
// the customer's rename of it while the tool runs (done by the tool's
// wrapper, as nobody and outside the tool's namespace, with a link left at
// the old name) redirects nothing.
// restic, handed the path, sees the directory at a private path of its own.
TEST_F(RootRestorePeer, ACustomersMountPointStagesInTheTarget) {
    struct Mount {
        std::string at;
        ~Mount() {
            if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
        }
    } mount;
    const std::string mnt = file("mnt");
    std::filesystem::create_directory(mnt);
    ASSERT_EQ(::mount("qvtest", mnt.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    mount.at = mnt;
    ASSERT_EQ(chown(mnt.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    const std::string bin = file("bin");
    const std::string outside = outsideRunner();
    std::filesystem::create_directory(bin);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    struct Case {
        const char* renameTo;  // null: no rename
        bool ok;
    };
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.name);
        if (!qvtest::haveProgram(tool.name)) {
            if (qvtest::inCi()) FAIL() << tool.name << " missing";
            continue;
        }
        const bool restic = std::string(tool.name) == "restic";
        backUpAfresh(tool, {"index.php", "sub", "suid", "dev"});
        if (HasFatalFailure()) return;
        json restore = tool.storage(*this, true);
        if (restic) restore["name"] = channel->getArchiveName();

        for (const Case& c : {Case{nullptr, true}, Case{"moved", true}, Case{"sub", false}}) {
            SCOPED_TRACE(c.renameTo ? c.renameTo : "no rename");
            for (const auto& e : std::filesystem::directory_iterator(mnt))
                std::filesystem::remove_all(e.path());
            for (auto [link, to] :
                 {std::pair{"mnt/index.php", "outside/victim"}, std::pair{"mnt/sub", "outside/rootdir"}}) {
                ASSERT_EQ(symlink(file(to).c_str(), file(link).c_str()), 0);
                ASSERT_EQ(lchown(file(link).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
            }
            if (c.renameTo) {
                const std::string wrapper = dir.write(
                    "bin/" + std::string(tool.name),
                    StringUtil::sprintf("#!/bin/sh\n"
                                        "for here in '%s'/.qvbackup-restore.*; do\n"
                                        "  [ -d \"$here\" ] && [ ! -L \"$here\" ] || continue\n"
                                        "  '%s' "
                                        "setpriv --reuid=%u --regid=%u --clear-groups sh -c "
                                        "'rm -f \"$1/$2\" && mv \"$3\" \"$1/$2\" && ln -s \"$4\" "
                                        "\"$3\"' sh '%s' '%s' \"$here\" '%s' "
                                        "|| exit 99\n"
                                        "done\n"
                                        "exec /usr/bin/%s \"$@\"\n",
                                        mnt.c_str(), outside.c_str(), nobody.pw_uid, nobody.pw_gid,
                                        mnt.c_str(), c.renameTo, file("outside/rootdir").c_str(), tool.name));
                ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
                setenv("PATH", (bin + ":" + path).c_str(), 1);
            }
            std::string error;
            bool ok = false;
            try {
                ok = operate(maker(tool), "restore", restore, mnt);
                error = channel->getError();
            } catch (const std::exception& e) {
                error = e.what();
            }
            setenv("PATH", path.c_str(), 1);
            outsideUnchanged();
            struct stat st {};
            ASSERT_EQ(lstat(mnt.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, nobody.pw_uid);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            // restic's view of the staging directory was pinned elsewhere.
            if (restic) {
                EXPECT_FALSE(std::filesystem::exists(file("run/restore.7")));
            }
            ASSERT_EQ(ok, c.ok) << error;
            if (c.ok) {
                ASSERT_EQ(lstat(file("mnt/index.php").c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, nobody.pw_uid);  // the target's owner
                EXPECT_EQ(qvtest::readFile(file("mnt/index.php")), "new\n");
                EXPECT_EQ(qvtest::readFile(file("mnt/sub/file")), "subfile\n");
                ASSERT_EQ(lstat(file("mnt/suid").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0755u);
                EXPECT_EQ(lstat(file("mnt/dev").c_str(), &st), -1);
            } else {
                // The staging directory, renamed into the way, is not merged
                // into and so not handed over.
                EXPECT_NE(error.find("'sub': " + std::string(strerror(EBUSY))), std::string::npos) << error;
            }
            if (c.renameTo) {
                // Emptied through its descriptor; left where the customer put it.
                const std::string moved = mnt + "/" + c.renameTo;
                ASSERT_EQ(lstat(moved.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                EXPECT_TRUE(std::filesystem::is_empty(moved));
            }
            // Nothing else of the staging directory is left but the
            // customer's link at its old name.
            for (const auto& e : std::filesystem::directory_iterator(mnt)) {
                if (e.path().filename().string().starts_with(".qvbackup-restore.")) {
                    EXPECT_TRUE(c.renameTo && e.is_symlink()) << e.path();
                }
            }
        }
        std::filesystem::remove(bin + "/" + tool.name);
    }
    Channels::Restic::resetVersionCheck();
}

// A customer's site under a root-owned top (as one directory holds every
// site, or an sshd chroot home), backed up by root and restored by root: in
// the customer's own directory nothing lands that she could not have made
// there herself: everything in it is hers, with no set-uid or set-gid bit
// (root's copies, a set-gid file of the shadow group, her own set-uid file
// and her group's set-gid directory alike), no file capabilities, no
// devices. Root's directory beside it gets back all it had.
TEST_F(RootRestorePeer, WhereOthersWriteOnlyWhatTheyCouldMakeLands) {
    const gid_t shadow = 42;
    for (const char* d : {"src/site", "src/site/shared", "src/site/foreign", "src/rootonly"})
        std::filesystem::create_directory(file(d));
    for (const char* f : {"site/id", "site/gid", "site/caps", "site/own", "rootonly/id", "rootonly/caps"}) {
        std::ofstream(file(std::string("src/") + f)) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(file(std::string("src/") + f).c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(file("src/site/id").c_str(), 04755), 0);
    ASSERT_EQ(chmod(file("src/rootonly/id").c_str(), 04755), 0);
    ASSERT_EQ(chown(file("src/site/gid").c_str(), 0, shadow), 0);
    ASSERT_EQ(chmod(file("src/site/gid").c_str(), 02755), 0);
    giveSetuidCapability(file("src/site/caps"));
    giveSetuidCapability(file("src/rootonly/caps"));
    ASSERT_EQ(chown(file("src/site/own").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(chmod(file("src/site/own").c_str(), 04755), 0);
    for (const char* d : {"src/site/null", "src/rootonly/null"}) {
        ASSERT_EQ(mknod(file(d).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(chmod(file(d).c_str(), 0666), 0);
    }
    for (auto [d, group] : {std::pair{"src/site", nobody.pw_gid}, std::pair{"src/site/shared", nobody.pw_gid},
                            std::pair{"src/site/foreign", shadow}}) {
        ASSERT_EQ(chown(file(d).c_str(), nobody.pw_uid, group), 0);
        ASSERT_EQ(chmod(file(d).c_str(), std::string(d) == "src/site" ? 0755 : 02775), 0);
    }

    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"site", "rootonly"});
        if (HasFatalFailure()) return;
        const std::string www = file("www");
        freshDir(www, 0);
        ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), www)) << channel->getError();
        struct Want {
            const char* path;
            mode_t mode;  // 0: not there
        };
        for (const Want& w :
             {Want{"site/id", S_IFREG | 0755}, Want{"site/gid", S_IFREG | 0755},
              Want{"site/caps", S_IFREG | 0755}, Want{"site/own", S_IFREG | 0755}, Want{"site/null", 0},
              Want{"site/shared", S_IFDIR | 0775}, Want{"site/foreign", S_IFDIR | 0775},
              Want{"rootonly/id", S_IFREG | 04755}, Want{"rootonly/null", S_IFCHR | 0666}}) {
            SCOPED_TRACE(w.path);
            EXPECT_EQ(modeOf(www + "/" + w.path), w.mode);
        }
        EXPECT_EQ(ownerOf(www + "/site"), nobody.pw_uid);
        for (const char* mine : {"site/id", "site/gid", "site/caps", "site/shared", "site/foreign"}) {
            SCOPED_TRACE(mine);
            EXPECT_EQ(ownerOf(www + "/" + mine), nobody.pw_uid);
        }
        EXPECT_FALSE(hasCapabilities(www + "/site/caps"));
        // tar keeps no extended attributes without being asked to.
        if (std::string(tool.name) != "tar") {
            EXPECT_TRUE(hasCapabilities(www + "/rootonly/caps"));
        }
    });
}

// The archive says the customer's site is root's and holds root's set-uid
// file, a set-gid file of the shadow group, a file with capabilities and a
// device node. Her site exists in the target (under root's directory, or a
// root-owned sticky one where she made the name first): it stays hers, and
// what lands in it is judged as it was, so none of them lands. Nor does any
// where the restore makes the site in a root-owned sticky directory.
TEST_F(RootRestorePeer, AnArchiveThatCallsHerDirectoryRootsBringsNothingSheCouldNotMake) {
    const gid_t shadow = 42;
    const std::string site = file("src/site");
    std::filesystem::create_directory(site);
    for (const char* f : {"id", "gid", "caps"}) {
        std::ofstream(site + "/" + f) << "#!/bin/sh\n";
        ASSERT_EQ(chmod((site + "/" + f).c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod((site + "/id").c_str(), 04755), 0);
    ASSERT_EQ(chown((site + "/gid").c_str(), 0, shadow), 0);
    ASSERT_EQ(chmod((site + "/gid").c_str(), 02755), 0);
    giveSetuidCapability(site + "/caps");
    ASSERT_EQ(mknod((site + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chmod((site + "/null").c_str(), 0666), 0);
    ASSERT_EQ(chmod(site.c_str(), 0755), 0);
    ageDir(site);
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"site"});
        if (HasFatalFailure()) return;
        // In a root-owned sticky directory, the site the restore makes
        // there is root's, and what lands in it is judged as landing there.
        for (auto [top, existing] : {std::pair{mode_t(0755), true}, std::pair{mode_t(01777), true},
                                     std::pair{mode_t(01777), false}}) {
            SCOPED_TRACE(top);
            SCOPED_TRACE(existing ? "hers" : "made by the restore");
            const std::string www = file("www");
            freshDir(www, 0);
            ASSERT_EQ(chmod(www.c_str(), top), 0);
            if (existing) freshDir(www + "/site", nobody.pw_uid);
            ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), www)) << channel->getError();
            EXPECT_EQ(ownerOf(www + "/site"), existing ? nobody.pw_uid : 0u);
            EXPECT_EQ(modeOf(www + "/site/id"), S_IFREG | 0755);
            EXPECT_EQ(modeOf(www + "/site/gid"), S_IFREG | 0755);
            EXPECT_EQ(modeOf(www + "/site/caps"), S_IFREG | 0755);
            EXPECT_FALSE(hasCapabilities(www + "/site/caps"));
            EXPECT_EQ(modeOf(www + "/site/null"), 0u);
        }
    });
}

// Where others write, ACL entries and attributes come back only as far as
// the customer could have made them: no named entry beyond the group's, no
// trusted attribute, on a link and a FIFO as on a file. In root's own
// directory a directory's default ACL and user attribute come back as they
// were.
TEST_F(RootRestorePeer, AclsAndAttributesComeBackOnlyAsFarAsTheCustomerCouldMakeThem) {
    const uid_t other = nobody.pw_uid - 1;
    const std::string site = file("src/site");
    const std::string keep = file("src/keep");
    for (const std::string& d : {site, keep, keep + "/shared"}) std::filesystem::create_directory(d);
    ASSERT_EQ(chown(site.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    std::ofstream(site + "/f") << "data\n";
    ASSERT_EQ(chmod((site + "/f").c_str(), 0640), 0);
    // The group reads; another account would write.
    const std::string wide =
        aclValue({{0x01, 6, 0}, {0x02, 7, other}, {0x04, 4, 0}, {0x10, 7, 0}, {0x20, 0, 0}});
    ASSERT_EQ(setxattr((site + "/f").c_str(), "system.posix_acl_access", wide.data(), wide.size(), 0), 0)
        << strerror(errno);
    ASSERT_EQ(setxattr((site + "/f").c_str(), "trusted.mark", "1", 1, 0), 0) << strerror(errno);
    ASSERT_EQ(symlink("f", (site + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((site + "/pipe").c_str(), 0640), 0);
    for (const char* entry : {"/link", "/pipe"})
        ASSERT_EQ(lsetxattr((site + entry).c_str(), "trusted.mark", "1", 1, 0), 0) << strerror(errno);
    ASSERT_EQ(setxattr((site + "/pipe").c_str(), "system.posix_acl_access", wide.data(), wide.size(), 0), 0)
        << strerror(errno);
    const std::string dflt =
        aclValue({{0x01, 7, 0}, {0x02, 7, nobody.pw_uid}, {0x04, 5, 0}, {0x10, 7, 0}, {0x20, 5, 0}});
    ASSERT_EQ(setxattr((keep + "/shared").c_str(), "system.posix_acl_default", dflt.data(), dflt.size(), 0),
              0)
        << strerror(errno);
    ASSERT_EQ(setxattr((keep + "/shared").c_str(), "user.note", "kept", 4, 0), 0) << strerror(errno);
    forEachTool([&](const Tool& tool) {
        // tar keeps no extended attributes without being asked to.
        if (std::string(tool.name) == "tar") return;
        backUpAfresh(tool, {"site", "keep"});
        if (HasFatalFailure()) return;
        const std::string www = file("www");
        freshDir(www, 0);
        ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), www)) << channel->getError();
        EXPECT_EQ(qvtest::readFile(www + "/site/f"), "data\n");
        for (const char* entry : {"/site/f", "/site/link", "/site/pipe"}) {
            SCOPED_TRACE(entry);
            struct stat st {};
            ASSERT_EQ(lstat((www + entry).c_str(), &st), 0);
            EXPECT_EQ(lgetxattr((www + entry).c_str(), "trusted.mark", nullptr, 0), -1);
        }
        EXPECT_TRUE(std::filesystem::is_symlink(www + "/site/link"));
        for (const char* entry : {"/site/f", "/site/pipe"}) {
            SCOPED_TRACE(entry);
            const std::string acl = xattrOf(www + entry, "system.posix_acl_access");
            ASSERT_FALSE(acl.empty());
            EXPECT_TRUE(namedEntriesWithin(acl, 4)) << "a named entry grants more than the group";
        }
        EXPECT_EQ(xattrOf(www + "/keep/shared", "system.posix_acl_default"), dflt);
        EXPECT_EQ(xattrOf(www + "/keep/shared", "user.note"), "kept");
    });
}

// Root's restore of a path the archive does not hold, alone and beside one
// it holds: every tool fails and says so, and nothing lands.
TEST_F(RootRestorePeer, APathTheArchiveDoesNotHoldFailsForEveryTool) {
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"index.php", "sub"});
        if (HasFatalFailure()) return;
        for (const std::list<std::string>& paths :
             {std::list<std::string>{"nothere"}, {"index.php", "nothere"}}) {
            SCOPED_TRACE(paths.size());
            const std::string dst = file("cust/dst");
            freshDir(dst, nobody.pw_uid);
            EXPECT_FALSE(operate(maker(tool), "restore", restoreOf(tool), dst, paths));
            EXPECT_TRUE(backuptest::saysNotInArchive(channel->getError(), "nothere")) << channel->getError();
            EXPECT_TRUE(std::filesystem::is_empty(dst));
        }
    });
}

// The customer's site has a default ACL that lets the web server (uid 33)
// read: what a root restore brings into it without an ACL of its own gets
// that entry, as the tool run in place would have left it (the mode's group
// bits become the mask), and a directory it makes gets the default as well.
TEST_F(RootRestorePeer, RestoredEntriesInheritTheLandingDirectorysDefaultAcl) {
    for (const char* d : {"src/site", "src/site/sub"}) std::filesystem::create_directory(file(d));
    std::ofstream(file("src/site/sub/f.php")) << "page\n";
    ASSERT_EQ(chmod(file("src/site/sub/f.php").c_str(), 0640), 0);
    const std::string dflt =
        aclValue({{0x01, 7, 0}, {0x02, 5, 33}, {0x04, 5, 0}, {0x10, 5, 0}, {0x20, 0, 0}});
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"site"});
        if (HasFatalFailure()) return;
        const std::string dst = file("cust/dst");
        freshDir(dst, nobody.pw_uid);
        ASSERT_EQ(setxattr(dst.c_str(), "system.posix_acl_default", dflt.data(), dflt.size(), 0), 0)
            << strerror(errno);
        ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), dst)) << channel->getError();
        // 0640: the named entry is masked down to the group's r--.
        const std::string want =
            aclValue({{0x01, 6, 0}, {0x02, 5, 33}, {0x04, 5, 0}, {0x10, 4, 0}, {0x20, 0, 0}});
        EXPECT_EQ(xattrOf(dst + "/site/sub/f.php", "system.posix_acl_access"), want);
        EXPECT_EQ(modeOf(dst + "/site/sub/f.php"), S_IFREG | 0640);
        for (const char* d : {"/site", "/site/sub"}) {
            SCOPED_TRACE(d);
            EXPECT_EQ(xattrOf(dst + d, "system.posix_acl_default"), dflt);
            EXPECT_NE(xattrOf(dst + d, "system.posix_acl_access"), "");
        }
    });
}

// One file restored into the customer's tree, where the directories on its
// way exist: hers, and one of root's in it. restic restores those
// directories from the archive (which holds them as hers, 0777), tar and
// borg make them root's in the staging directory; neither reaches the
// existing ones. Restoring the directory itself brings what the archive
// holds.
TEST_F(RootRestorePeer, ASinglePathLeavesTheDirectoriesOnItsWayAlone) {
    for (const char* d : {"src/site", "src/site/sub"}) std::filesystem::create_directory(file(d));
    std::ofstream(file("src/site/sub/f.txt")) << "restored\n";
    for (const char* d : {"src/site/sub", "src/site"}) {
        ASSERT_EQ(chown(file(d).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        ASSERT_EQ(chmod(file(d).c_str(), 0777), 0);
        ageDir(file(d));
    }
    struct Case {
        const char* path;
        mode_t subMode;
        uid_t subOwner;
    };
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"site"});
        if (HasFatalFailure()) return;
        for (const Case& c : {Case{"site/sub/f.txt", 0755, 0}, Case{"site/sub", 0777, nobody.pw_uid}}) {
            SCOPED_TRACE(c.path);
            const std::string dst = file("cust/dst");
            freshDir(dst, nobody.pw_uid);
            freshDir(dst + "/site", nobody.pw_uid);
            ASSERT_EQ(chmod((dst + "/site").c_str(), 0751), 0);
            freshDir(dst + "/site/sub", 0);
            std::ofstream(dst + "/site/sub/f.txt") << "old\n";
            ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), dst, {c.path}))
                << channel->getError();
            EXPECT_EQ(qvtest::readFile(dst + "/site/sub/f.txt"), "restored\n");
            EXPECT_EQ(modeOf(dst + "/site"), S_IFDIR | 0751);
            EXPECT_EQ(ownerOf(dst + "/site"), nobody.pw_uid);
            EXPECT_EQ(modeOf(dst + "/site/sub"), S_IFDIR | c.subMode);
            EXPECT_EQ(ownerOf(dst + "/site/sub"), c.subOwner);
        }
    });
}

// The archive's entry for the restored tree itself ("./") is the
// customer's, 0777: GNU tar and borg give it to their working directory.
// That is the tool's directory below the staging directory, which stays
// root's 0700 while and after the tool runs (a wrapper looks at both once
// the tool is done, from outside the tool's namespace, where the staging
// directory is read-only). When the staging directory is not root's alone as
// the move starts (the wrapper opens it), nothing is moved.
TEST_F(RootRestorePeer, TheArchivesOwnEntryLeavesTheStagingDirectoryRootsAlone) {
    const std::string site = file("src/site");
    std::filesystem::create_directory(site);
    std::ofstream(site + "/id") << "#!/bin/sh\n";
    ASSERT_EQ(chmod((site + "/id").c_str(), 04755), 0);
    ASSERT_EQ(chown(site.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(chmod(site.c_str(), 0777), 0);
    const std::string bin = file("bin");
    const std::string outside = outsideRunner();
    std::filesystem::create_directory(bin);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    const std::string seen = file("seen");
    forEachTool([&](const Tool& tool) {
        // The base is the site itself: its own entry is the archive's ".".
        std::filesystem::remove_all(file("store"));
        std::filesystem::create_directory(file("store"));
        ASSERT_EQ(chown(file("store").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        if (std::string(tool.name) != "tar") {
            ASSERT_TRUE(operate(maker(tool), "init", tool.storage(*this, false))) << channel->getError();
        }
        ASSERT_TRUE(operate(maker(tool), "backup", tool.storage(*this, false), site, {"."}))
            << channel->getError();
        const json restore = restoreOf(tool);
        for (bool opened : {false, true}) {
            SCOPED_TRACE(opened ? "staging directory opened" : "as made");
            const std::string wrapper =
                dir.write("bin/" + std::string(tool.name),
                          StringUtil::sprintf("#!/bin/sh\n"
                                              "[ \"$1\" = version ] && exec /usr/bin/%s \"$@\"\n"
                                              "/usr/bin/%s \"$@\"; rc=$?\n"
                                              "chmod 0755 .. 2>/dev/null && exit 98\n"
                                              "'%s' sh -c "
                                              "'stat -c \"%%u %%a\" \"$1/..\" \"$1\" > \"$2\"; %s' "
                                              "sh \"$(pwd -P)\" '%s'\n"
                                              "exit $rc\n",
                                              tool.name, tool.name, outside.c_str(),
                                              opened ? "chmod 0755 \"$1/..\"" : ":", seen.c_str()));
            ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
            std::filesystem::remove(seen);
            const std::string dst = file("cust/dst");
            freshDir(dst, nobody.pw_uid);
            setenv("PATH", (bin + ":" + path).c_str(), 1);
            bool ok = false;
            std::string error;
            try {
                ok = operate(maker(tool), "restore", restore, dst);
                error = channel->getError();
            } catch (const std::exception& e) {
                error = e.what();
            }
            setenv("PATH", path.c_str(), 1);
            const std::string lines = qvtest::readFile(seen);
            // The staging directory, then the tool's own.
            EXPECT_EQ(lines.substr(0, lines.find('\n')), "0 700") << lines;
            if (std::string(tool.name) != "restic") {
                EXPECT_NE(lines.find("\n" + std::to_string(nobody.pw_uid) + " 777\n"), std::string::npos)
                    << lines;
            }
            if (opened) {
                EXPECT_FALSE(ok);
                EXPECT_NE(error.find("is no longer root's alone"), std::string::npos) << error;
                EXPECT_TRUE(std::filesystem::is_empty(dst));
            } else {
                EXPECT_TRUE(ok) << error;
                EXPECT_EQ(modeOf(dst + "/id"), S_IFREG | 0755);
            }
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                EXPECT_EQ(e.path().filename().string().find(".qvbackup-restore."), std::string::npos)
                    << e.path();
        }
        std::filesystem::remove(bin + "/" + tool.name);
    });
}

// One file restored into an empty target of the customer's: the
// directories on its way that the tool makes (tar, borg) or restores from
// the archive (restic) are hers and open, as the tool run in place gives
// them, so that she reaches her file.
TEST_F(RootRestorePeer, ASinglePathIntoAnEmptyTargetLeavesItsWayOpenToTheCustomer) {
    for (const char* d : {"src/site", "src/site/sub"}) std::filesystem::create_directory(file(d));
    std::ofstream(file("src/site/sub/f.txt")) << "restored\n";
    for (const char* d : {"src/site/sub", "src/site"}) {
        ASSERT_EQ(chown(file(d).c_str(), nobody.pw_uid, nobody.pw_gid), 0);
        ASSERT_EQ(chmod(file(d).c_str(), 0755), 0);
        ageDir(file(d));
    }
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"site"});
        if (HasFatalFailure()) return;
        const std::string dst = file("cust/dst");
        freshDir(dst, nobody.pw_uid);
        ASSERT_TRUE(operate(maker(tool), "restore", restoreOf(tool), dst, {"site/sub/f.txt"}))
            << channel->getError();
        EXPECT_EQ(qvtest::readFile(dst + "/site/sub/f.txt"), "restored\n");
        for (const char* d : {"/site", "/site/sub"}) {
            SCOPED_TRACE(d);
            EXPECT_EQ(modeOf(dst + d), S_IFDIR | 0755);
            EXPECT_EQ(ownerOf(dst + d), nobody.pw_uid);
        }
    });
}

// The target's file system has no room for the staged tree beside the
// intact copy there: the tool cannot write the file whole (borg calls that
// a warning), the restore fails with the tool's words and the target keeps
// its intact copy; nothing of the staging directory stays.
TEST_F(RootRestorePeer, NoRoomForTheStagedTreeLeavesTheTargetAsItWas) {
    std::ofstream(file("src/big"), std::ios::binary) << backuptest::noise(4 << 20);
    const std::string intact(3 << 20, 'i');
    BackToTheMountNamespace back{open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(back.fd, 0) << strerror(errno);
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const std::string small = file("small");
    std::filesystem::create_directory(small);
    ASSERT_EQ(mount("qvtest", small.c_str(), "tmpfs", 0, "size=5m,mode=0755"), 0) << strerror(errno);
    forEachTool([&](const Tool& tool) {
        // borg writes in this order: the file it cannot write comes last.
        backUpAfresh(tool, {"index.php", "big"});
        if (HasFatalFailure()) return;
        const std::string dst = small + "/dst";
        freshDir(dst, nobody.pw_uid);
        std::ofstream(dst + "/big", std::ios::binary) << intact;
        EXPECT_FALSE(operate(maker(tool), "restore", restoreOf(tool), dst)) << channel->getError();
        // borg calls its failed write a warning; it may be stopped before.
        if (std::string(tool.name) == "borg") {
            EXPECT_TRUE(channel->getError().find("Borg process returned with status code 1") !=
                            std::string::npos ||
                        channel->getError().find("for the target's owner") != std::string::npos)
                << channel->getError();
        }
        std::string error = channel->getError();
        std::transform(error.begin(), error.end(), error.begin(), ::tolower);
        // tar writes by blocks: a short write, or the reason.
        EXPECT_TRUE(error.find("no space left on device") != std::string::npos ||
                    error.find("wrote only") != std::string::npos)
            << error;
        // The job ends the channel.
        channel.reset();
        EXPECT_TRUE(qvtest::readFile(dst + "/big") == intact) << "the intact copy was replaced";
        EXPECT_FALSE(std::filesystem::exists(dst + "/index.php"));
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(small)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"dst"});
    });
}

// A restore into her tree of an archive that unpacks to more than she could
// write there (one block over and over, which every tool stores small, and
// none can leave a hole): root's tool fills neither the file system's root
// reserve nor anything beyond what was free to her. The job fails with the
// reason and the space comes back.
TEST_F(RootRestorePeer, ARestoreBiggerThanHerRoomStopsAtIt) {
    if (!qvtest::haveProgram("mkfs.ext4")) GTEST_SKIP() << "no mkfs.ext4";
    {
        std::ofstream repeats(file("src/repeats"), std::ios::binary);
        const std::string block(1 << 20, 'z');
        for (int i = 0; i < 48; ++i) repeats << block;
    }
    BackToTheMountNamespace back{open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(back.fd, 0) << strerror(errno);
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const std::string image = file("fs.img");
    const std::string small = file("small");
    std::filesystem::create_directory(small);
    ASSERT_EQ(backuptest::runCommand("truncate -s 40M " + image + " && mkfs.ext4 -q -F -m 25 " + image +
                                     " >/dev/null 2>&1 && mount -o loop " + image + " " + small +
                                     " 2>&1 && echo ok"),
              "ok\n");
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    // Her quota, where it leaves her less than the file system: 5 MiB, of
    // which she uses 1 (no kernel here keeps quotas on a file system a test
    // can make, so the quota call is answered here).
    struct QuotaBack {
        ~QuotaBack() { RestoreStaging::setQuotaCall(nullptr); }
    } quotaBack;
    static uid_t quotaOf;
    quotaOf = nobody.pw_uid;
    auto herQuota = [](int, unsigned cmd, uid_t id, struct dqblk* quota) {
        if (cmd != unsigned(QCMD(Q_GETQUOTA, USRQUOTA)) || id != quotaOf) {
            errno = ESRCH;
            return -1;
        }
        *quota = {};
        quota->dqb_bhardlimit = 5 * 1024;
        quota->dqb_curspace = 1 << 20;
        quota->dqb_valid = QIF_ALL;
        return 0;
    };
    forEachTool([&](const Tool& tool) {
        backUpAfresh(tool, {"index.php", "repeats"});
        if (HasFatalFailure()) return;
        const json restore = restoreOf(tool);
        for (const bool quota : {false, true}) {
            SCOPED_TRACE(quota ? "her quota" : "the file system");
            RestoreStaging::setQuotaCall(quota ? RestoreStaging::QuotaCall(herQuota) : nullptr);
            const std::string dst = small + "/dst";
            freshDir(dst, nobody.pw_uid);
            struct statvfs before {};
            ASSERT_EQ(statvfs(small.c_str(), &before), 0);
            EXPECT_FALSE(operate(maker(tool), "restore", restore, dst));
            EXPECT_NE(channel->getError().find("no space left on device for the target's owner"),
                      std::string::npos)
                << channel->getError();
            if (quota) {
                EXPECT_NE(channel->getError().find("(4194304 bytes at most)"), std::string::npos);
            }
            channel.reset();
            struct statvfs after {};
            ASSERT_EQ(statvfs(small.c_str(), &after), 0);
            EXPECT_GE(after.f_bavail, before.f_bavail);
            EXPECT_FALSE(std::filesystem::exists(dst + "/repeats"));
        }
    });
}

}  // namespace
