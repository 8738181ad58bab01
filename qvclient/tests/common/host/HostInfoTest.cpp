/*
 * Points the hostinfo calls at fixtures and temporary files instead of the system's own, and pins
 * the parsed values, the merging of mounts and the error texts exactly. hostinfo_use_file
 * redirects one source of one handle, so it has to come before the call that reads it, and the
 * redirection stays for later calls on that handle. Several tests use this to go from a good file
 * to a missing one. A reading call that fails returns null and leaves its message for
 * hostinfo_error.
 */
#include "common/host/HostInfo.h"

#include "support/TestSupport.h"

#include <sys/stat.h>

#include <memory>

namespace {

std::string fixture(const std::string& name) {
    return qvtest::sourceDir() + "/qvclient/tests/common/host/fixtures/" + name;
}

struct HandleFree {
    void operator()(hostinfo_handle* h) const { hostinfo_free(h); }
};
using Handle = std::unique_ptr<hostinfo_handle, HandleFree>;

// The check is EXPECT_NE because gtest's ASSERT macros can only be used in functions that return
// nothing.
Handle handle() {
    Handle h(hostinfo_new());
    EXPECT_NE(h, nullptr);
    return h;
}

// Leaves h pointed at the file after it returns. The result carries its own free function, which
// unique_ptr does not call for null, so a failed read needs no special care.
std::unique_ptr<hostinfo_cpu_id, void (*)(hostinfo_cpu_id*)> ident(hostinfo_handle* h,
                                                                   const std::string& file) {
    hostinfo_use_file(h, HOSTINFO_FILE_CPUINFO, file.c_str());
    return {hostinfo_cpu_ident(h), hostinfo_free_cpu_ident};
}

TEST(HostInfoTest, CpuTimesOnePerCpuLineWithMaskByColumnCount) {
    Handle h = handle();
    hostinfo_use_file(h.get(), HOSTINFO_FILE_STAT, fixture("proc-stat").c_str());
    hostinfo_cpu_time* list = hostinfo_cpu_times(h.get());
    std::vector<std::string> got;
    // Flattens each record to name:mask:user:softirq:steal:guest. The mask has one low bit per
    // column found: 127 is seven columns, so cpu0 has 0 for steal and guest; 255 adds steal, and
    // 511 adds guest.
    for (hostinfo_cpu_time* c = list; c; c = c->next)
        got.push_back(std::string(c->name) + ":" + std::to_string(c->mask) + ":" + std::to_string(c->user) +
                      ":" + std::to_string(c->softirq) + ":" + std::to_string(c->steal) + ":" +
                      std::to_string(c->guest));
    hostinfo_free_cpu_times(list);
    EXPECT_EQ(got, (std::vector<std::string>{"cpu:511:10:70:80:95", "cpu0:127:1:7:0:0", "cpu1:255:1:7:8:0",
                                             "cpu2:511:1:7:8:9", "cpu3:511:1:7:8:19"}));

    // The same handle worked a moment ago, so this shows that a later failure sets both the text
    // and the errno value.
    hostinfo_use_file(h.get(), HOSTINFO_FILE_STAT, "/nonexistent/stat");
    EXPECT_EQ(hostinfo_cpu_times(h.get()), nullptr);
    EXPECT_STREQ(hostinfo_error(h.get()), "fopen(/nonexistent/stat) failed: No such file or directory");
    EXPECT_EQ(h->error_code, ENOENT);
}

TEST(HostInfoTest, CpuIdentOfTwoSocketX86) {
    Handle h = handle();
    auto id = ident(h.get(), fixture("cpuinfo-x86-2socket"));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->flags, 0x7f);
    EXPECT_STREQ(id->vendor, "GenuineIntel");
    EXPECT_STREQ(id->model, "Intel(R) Xeon(R) Gold 5118 CPU @ 2.30GHz");
    EXPECT_EQ(id->sockets, 2u);
    EXPECT_EQ(id->cores, 4u);
    EXPECT_EQ(id->extra_threads, 4u);
    EXPECT_EQ(id->cache_kb, 16896u);
    EXPECT_EQ(id->hyperthreading, 1);
}

TEST(HostInfoTest, CpuIdentOfArmFromImplementerTable) {
    Handle h = handle();
    auto id = ident(h.get(), fixture("cpuinfo-arm64"));
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id->vendor, "ARM");
    EXPECT_STREQ(id->model, "Cortex-A72");
    // Equality, not a bit test: it also proves that no flag is set for figures this file does not
    // yield.
    EXPECT_EQ(id->flags, HOSTINFO_CPU_VENDOR | HOSTINFO_CPU_MODEL | HOSTINFO_CPU_SOCKETS);
    EXPECT_EQ(id->sockets, 4u);  // one per implementer line

    // An unknown implementer: the model name tells it is an ARM.
    auto v7 = ident(h.get(), fixture("cpuinfo-armv7"));
    ASSERT_NE(v7, nullptr);
    EXPECT_STREQ(v7->vendor, "ARM");
    EXPECT_STREQ(v7->model, "ARMv7 Processor rev 4 (v7l)");
    EXPECT_EQ(v7->sockets, 2u);

    // The part table is keyed by implementer and part together. A miss in either table gives null,
    // not a placeholder text, so the result needs a check before use.
    EXPECT_STREQ(hostinfo_arm_vendor(0x48), "HiSilicon");
    EXPECT_STREQ(hostinfo_arm_part(0x48, 0xd01), "Kunpeng-920");
    EXPECT_STREQ(hostinfo_arm_part(0x41, 0xd03), "Cortex-A53");
    EXPECT_STREQ(hostinfo_arm_part(0x61, 0x039), "Avalanche-M2-Max");
    EXPECT_EQ(hostinfo_arm_part(0x49, 0x001), nullptr);
    EXPECT_EQ(hostinfo_arm_vendor(0x99), nullptr);
}

TEST(HostInfoTest, CpuIdentWithoutProcessorLinesHasNoFlags) {
    qvtest::TempDir dir;
    Handle h = handle();
    // A readable file that describes no processor gives a record with no flags, even though it has
    // a vendor line. Only a file that cannot be opened gives null. The "x" line without a colon
    // and the empty line must not make it fail either.
    auto id = ident(h.get(), dir.write("cpuinfo", "vendor_id : Nobody\nx\n\n"));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->flags, 0);
    EXPECT_EQ(ident(h.get(), dir.file("none")), nullptr);
    EXPECT_EQ(std::string(hostinfo_error(h.get())),
              "Can't open " + dir.file("none") + " for reading: No such file or directory");
}

TEST(HostInfoTest, FilesystemsSkipPseudoEntriesAndMergeByMountPoint) {
    qvtest::TempDir dir;
    std::string bind = dir.file("bind");
    mkdir(bind.c_str(), 0755);
    // The proc, tmpfs and swap lines are dropped, and so is the one whose mount point does not
    // exist. The bind line stays, because its device is a path although its type is "none". The
    // two lines for / become one entry: the later device wins but keeps the earlier place, so
    // /dev/second comes before the bind mount.
    std::string mtab = dir.write("mtab",
                                 "proc /proc proc rw 0 0\n"
                                 "tmpfs /dev/shm tmpfs rw 0 0\n"
                                 "/dev/first / ext4 rw 0 0\n"
                                 "/dev/missing " +
                                     dir.file("gone") + " ext4 rw 0 0\n" + dir.path() + " " + bind +
                                     " none rw,bind 0 0\n"
                                     "/dev/second / ext4 rw 0 0\n"
                                     "/dev/sw none swap sw 0 0\n");
    Handle h = handle();
    hostinfo_use_file(h.get(), HOSTINFO_FILE_MTAB, mtab.c_str());
    hostinfo_fs* list = hostinfo_filesystems(h.get());
    std::vector<std::string> got;
    for (hostinfo_fs* f = list; f; f = f->next) {
        got.push_back(std::string(f->device) + " " + f->mount_point);
        // The devices are made up but the mount points exist, so the sizes are real and only their
        // order can be checked. Space reserved for root makes avail smaller than free on some file
        // systems.
        EXPECT_GT(f->size, 0u);
        EXPECT_LE(f->avail, f->free);
        EXPECT_LE(f->free, f->size);
    }
    hostinfo_free_filesystems(list);
    EXPECT_EQ(got, (std::vector<std::string>{"/dev/second /", dir.path() + " " + bind}));

    hostinfo_use_file(h.get(), HOSTINFO_FILE_MTAB, dir.file("none").c_str());
    EXPECT_EQ(hostinfo_filesystems(h.get()), nullptr);
    EXPECT_EQ(std::string(hostinfo_error(h.get())),
              "Can't open " + dir.file("none") + ": No such file or directory");
}

TEST(HostInfoTest, LongErrorMessagesAreCut) {
    Handle h = handle();
    EXPECT_EQ(hostinfo_error(h.get()), nullptr);
    hostinfo_set_error(h.get(), "%s", std::string(300, 'e').c_str());
    // A message holds at most 255 characters. 300 are cut to the first 250 plus the five of
    // "[...]", while exactly 255 fit and stay whole, as the next case shows.
    EXPECT_EQ(std::string(hostinfo_error(h.get())), std::string(250, 'e') + "[...]");
    hostinfo_set_error(h.get(), "%s", std::string(255, 'f').c_str());
    EXPECT_EQ(std::string(hostinfo_error(h.get())), std::string(255, 'f'));
}

TEST(HostInfoTest, MemoryCountsBuffersAndCacheAsFree) {
    qvtest::TempDir dir;
    Handle h = handle();
    // Free is MemFree plus buffers plus Cached: 100 + 20 + 30 = 150 kB. MemAvailable and
    // SwapCached are there to be ignored; a loose match on "Cached" would give 157 or 127. The
    // lower-case "buffers" shows that the case of a key does not matter.
    hostinfo_use_file(h.get(), HOSTINFO_FILE_MEMINFO,
                      dir.write("meminfo",
                                "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    999 kB\n"
                                "buffers:          20 kB\nCached:           30 kB\nSwapCached: 7 kB\n")
                          .c_str());
    std::unique_ptr<hostinfo_mem, void (*)(hostinfo_mem*)> m(hostinfo_memory(h.get()), hostinfo_free_memory);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags, 0xfu);
    EXPECT_EQ(m->total, 1000u * 1024);
    EXPECT_EQ(m->free, 150u * 1024);
}

}  // namespace
