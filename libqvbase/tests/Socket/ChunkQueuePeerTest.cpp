/*
 * Hands the output of ChunkQueue::compress() to the real gzip program, so that an independent
 * reader judges the format. Queues are filled, compressed and drained through StringWriter into a
 * temporary file, which gzip first tests and then unpacks for comparison.
 */
#include "Socket/ChunkQueue.h"

#include "Socket/WriterInterface.h"
#include "support/TestSupport.h"

#include <sys/uio.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

class StringWriter : public WriterInterface {
public:
    // Caps each writev() call, not the total over all calls.
    size_t limit = SIZE_MAX;
    std::string got;
    ssize_t write(const void* d, size_t n) override {
        got.append(static_cast<const char*>(d), n);
        return ssize_t(n);
    }
    ssize_t writev(const iovec* v, int count) override {
        size_t total = 0;
        // Stops once the limit is used up and cuts the last vector to fit, which looks to the
        // queue like a partial write.
        for (int i = 0; i < count && total < limit; ++i) {
            size_t n = std::min(v[i].iov_len, limit - total);
            got.append(static_cast<const char*>(v[i].iov_base), n);
            total += n;
        }
        return ssize_t(total);
    }
    ssize_t sendfile(int, off_t, size_t) override { return -1; }
};

// gzip must accept the member and give back exactly the unsent bytes.
void expectGzipRoundTrip(ChunkQueue& q, const std::string& expected) {
    ASSERT_TRUE(q.compress());
    StringWriter w;
    // An emptied queue makes send() return -1, which ends the loop.
    while (q.send(w) > 0) {
    }
    qvtest::TempDir dir;
    std::string path = dir.write("out.gz", w.got);
    auto test = qvtest::run({"gzip", "-t", path});
    EXPECT_EQ(test.exitCode, 0) << test.err;
    auto unpacked = qvtest::run({"gzip", "-dc", path});
    EXPECT_EQ(unpacked.exitCode, 0) << unpacked.err;
    // Compared inside EXPECT_TRUE so that a failure prints two sizes, not hundreds of kilobytes of
    // binary data.
    EXPECT_TRUE(unpacked.out == expected) << "sizes " << unpacked.out.size() << " vs " << expected.size();
}

TEST(ChunkQueuePeerTest, GzipAcceptsCompressedQueues) {
    QV_REQUIRE_PROGRAM("gzip");
    std::mt19937 gen(7);
    std::string random(300000, '\0');
    for (auto& c : random) c = char(gen());
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";

    ChunkQueue empty;
    expectGzipRoundTrip(empty, "");

    ChunkQueue mixed;  // every chunk kind but files, incompressible data included
    mixed.add(text);
    mixed.add(new std::vector<uint8_t>(random.begin(), random.end()));
    mixed.add(text.data(), 1000);
    expectGzipRoundTrip(mixed, text + random + text.substr(0, 1000));

    ChunkQueue partly;  // the first 12345 bytes already went out
    partly.add(text);
    partly.add(random);
    StringWriter w;
    w.limit = 12345;
    partly.send(w);
    // The cut falls inside the first chunk, so compress() has to start in the middle of it.
    expectGzipRoundTrip(partly, (text + random).substr(12345));
}

}  // namespace
