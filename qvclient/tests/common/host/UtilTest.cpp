/*
 * Runs the Util helpers on real files, descriptors and system calls: making nested directories
 * below a prefix, inflating gzip data into a descriptor, setting the I/O priority, comparing
 * versions, sorting and random data. gzip() builds a stream with zlib, and gunzip() sends it
 * through gunzipToFd and returns both the error text and what was written, so tests can cut or
 * spoil the stream in between. The umask belongs to the whole process and is put back right after
 * use.
 */
#include "common/host/Util.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

std::string gzip(const std::string& data) {
    z_stream zs{};
    // 31 is 15 for the largest window plus 16, which makes zlib write a gzip header and trailer
    // instead of its own format.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound leaves room for the worst case, so one deflate call with Z_FINISH ends the
    // stream. The buffer is trimmed to the real length afterwards.
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Inflates into a file and returns the error text ("" for none) and what
// was written.
std::pair<std::string, std::string> gunzip(const std::string& gz) {
    qvtest::TempDir dir;
    std::string path = dir.file("out");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string err = qvtest::errorText([&] { common::Util::gunzipToFd(gz.data(), gz.size(), fd); });
    close(fd);
    // The file is read before dir goes out of scope and removes it. What was written comes back
    // after an error too.
    return {err, qvtest::readFile(path)};
}

TEST(CommonUtilTest, MkdirRecCreatesOnlyMissingDirectoriesWithExactBits) {
    qvtest::TempDir dir;
    std::string www = dir.file("www");
    ASSERT_EQ(mkdir(www.c_str(), 0700), 0);
    // This umask would turn 0755 into 0700, so the exact 0755 below shows that the mode does not
    // depend on it. www itself starts at 0700 and must stay so, as it already exists.
    mode_t old = umask(077);
    common::Util::mkdirRec(www, www + "/a/b", 0755);
    umask(old);
    EXPECT_EQ(qvtest::fileMode(www), 0700u);
    EXPECT_EQ(qvtest::fileMode(www + "/a"), 0755u);
    EXPECT_EQ(qvtest::fileMode(www + "/a/b"), 0755u);

    // Changed by hand so that a second run touching the existing directory would show. The
    // trailing slash on the target must not matter.
    ASSERT_EQ(chmod((www + "/a").c_str(), 0700), 0);
    common::Util::mkdirRec(www, www + "/a/c/", 0751);
    EXPECT_EQ(qvtest::fileMode(www + "/a"), 0700u);
    EXPECT_EQ(qvtest::fileMode(www + "/a/c"), 0751u);

    // An existing target is left as it is, whatever it is.
    std::string file = dir.write("www/file", "");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    common::Util::mkdirRec(www, file, 0777);
    EXPECT_EQ(qvtest::fileMode(file), 0600u);

    // A link inside the prefix that stays inside it is fine.
    ASSERT_EQ(symlink("a", (www + "/alias").c_str()), 0);
    // The link leads to "a", so the new directory appears there.
    common::Util::mkdirRec(www, www + "/alias/d", 0750);
    EXPECT_EQ(qvtest::fileMode(www + "/a/d"), 0750u);
}

TEST(CommonUtilTest, MkdirRecRefusesPathsOutsideThePrefix) {
    qvtest::TempDir dir;
    std::string www = dir.file("www");
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (www + "/out").c_str()), 0);
    // "www2" begins with the text "www"; a plain comparison of leading characters would take it
    // for a path inside the prefix.
    ASSERT_EQ(mkdir(dir.file("www2").c_str(), 0755), 0);

    EXPECT_EQ(qvtest::errorText([&] { common::Util::mkdirRec(www, www + "/../etc/x", 0755); }),
              "path contains ..");
    // The text lies inside the prefix but the link leads out, so the resolved path has to be
    // compared.
    EXPECT_EQ(qvtest::errorText([&] { common::Util::mkdirRec(www, www + "/out/x", 0755); }),
              "Path not within prefix!");
    EXPECT_EQ(qvtest::errorText([&] { common::Util::mkdirRec(www, dir.file("www2/x"), 0755); }),
              "Path not within prefix!");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir.file("www2/x")));
    // The prefix has to exist; it is not created on the way.
    EXPECT_NE(qvtest::errorText([&] { common::Util::mkdirRec(dir.file("none"), dir.file("none/x"), 0755); }),
              "");

    // A dangling link as the target is not taken for a made directory.
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), (www + "/dangling").c_str()), 0);
    EXPECT_NE(qvtest::errorText([&] { common::Util::mkdirRec(www, www + "/dangling", 0755); }), "");
    // The link must not be followed to create its target either.
    EXPECT_FALSE(fs::exists(dir.file("nowhere")));

    // A regular file on the way: the system's error, nothing created.
    dir.write("www/f", "");
    std::string err = qvtest::errorText([&] { common::Util::mkdirRec(www, www + "/f/x/y", 0755); });
    EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
}

TEST(CommonUtilTest, GunzipToFdWritesTheWholeStream) {
    std::string data;
    // Changing numbers keep the stream from shrinking to almost nothing; the text grows to at
    // least 1 MiB.
    for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i * 7919) + ",";
    auto [err, out] = gunzip(gzip(data));
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, data);
    // Empty data still has a header and a trailer, so it is a complete stream, unlike the zero
    // bytes tried in the next test.
    EXPECT_EQ(gunzip(gzip("")), std::make_pair(std::string(), std::string()));
}

TEST(CommonUtilTest, GunzipToFdReportsTruncatedStream) {
    std::string data(200000, 'a');
    // Breaks up the run of one letter so that the stream has a body worth cutting; i % 23 keeps
    // the letters between a and w.
    for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 23);
    std::string gz = gzip(data);
    // Cuts inside the 8-byte trailer, in the middle of the data, right after the 10-byte header,
    // and before the first byte. Each must end in zlib's -5 (Z_BUF_ERROR), never in silent
    // success.
    for (size_t cut : {gz.size() - 4, gz.size() / 2, size_t(10), size_t(0)})
        EXPECT_EQ(gunzip(gz.substr(0, cut)).first, "Error while decompressing file (-5)") << cut;
}

TEST(CommonUtilTest, GunzipToFdErrors) {
    // -3 is zlib's Z_DATA_ERROR: the input is wrong from the start, not merely short.
    EXPECT_EQ(gunzip("this is not gzip data at all").first, "Error while decompressing file (-3)");
    std::string gz = gzip("x");
    // Opened and closed at once to get a descriptor number that is no longer valid, so the write
    // fails with EBADF.
    int fd = open("/dev/null", O_WRONLY);
    close(fd);
    EXPECT_EQ(qvtest::errorText([&] { common::Util::gunzipToFd(gz.data(), gz.size(), fd); }),
              "Failed to write to destination fd: Bad file descriptor");
}

TEST(CommonUtilTest, SetIoPriorityUsesBestEffortClass) {
    ASSERT_TRUE(common::Util::setIoPriority(4));
    // The kernel packs the class above bit 13 and the level below it: 2 for best effort and level
    // 4 make 16388. The 1 asks for a single process.
    EXPECT_EQ(syscall(SYS_ioprio_get, 1, getpid()), (2 << 13) | 4);
    qvtest::LogCapture log;
    // Best effort has levels 0 to 7. The refusal of 8 is logged and returned as false, not thrown,
    // and the earlier priority stays.
    EXPECT_FALSE(common::Util::setIoPriority(8));
    EXPECT_TRUE(log.contains("WARNING Error while setting ioprio values: Invalid argument"));
    EXPECT_EQ(syscall(SYS_ioprio_get, 1, getpid()), (2 << 13) | 4);
    common::Util::setIoPriority(0);
}

TEST(CommonUtilTest, CompareVersions) {
    // Parts compare as numbers, so 9 is below 10. Missing parts count as 0, empty ones are
    // skipped, and blanks or letters after the digits are ignored. A minus sign is read as part of
    // the number, which puts "-1" below "0".
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"0.9.5", "0.10.0", -1}, {"1.10", "1.9", 1}, {"2.0", "2", 0},    {"2", "2.0.1", -1}, {"", "", 0},
        {" 1 . 2 ", "1.2", 0},   {"1..2", "1.2", 0}, {"1.2b", "1.2", 0}, {"-1", "0", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::Util::compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
    // A part with no leading number throws, and so does one too large for an int; neither counts
    // as 0.
    EXPECT_THROW(common::Util::compareVersions("1.x", "1.0"), std::invalid_argument);
    EXPECT_THROW(common::Util::compareVersions("1.99999999999", "1"), std::out_of_range);
}

TEST(CommonUtilTest, SortUniqueAndRandomSources) {
    std::vector<std::string> v{"b", "a", "B", "b", "", "a"};
    common::Util::sortUnique(v);
    // Plain byte order: the empty string first, then capitals before small letters.
    EXPECT_EQ(v, (std::vector<std::string>{"", "B", "a", "b"}));

    std::vector<unsigned char> a(64), b(64);
    EXPECT_EQ(common::Util::fillRandomBytes(a), 1);
    EXPECT_EQ(common::Util::fillRandomBytes(b), 1);
    // Two fills of 64 random bytes do not match by chance, so equal ones would mean the source
    // repeats itself.
    EXPECT_NE(a, b);
    // Engines started from a fixed seed would compare equal here.
    EXPECT_NE(common::Util::randomEngine(), common::Util::randomEngine());
}

}  // namespace
