// Starting a file transfer with one allocation failing, at each step in turn:
// the descriptor handed over ends with exactly one owner (closed once, by
// whoever holds it), and no transfer stays registered. The binary replaces
// the global allocation functions, so it holds nothing else.
#include "Util/EventLoop.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "client/transfer/FileTransferClient.h"
#include "client/transfer/TransferClient.h"
#include "common/process/UserSwitchLock.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace {

// Allocations this thread may still make before one fails; -1: none fails.
thread_local long allocationsLeft = -1;
// Set when the countdown runs out. It tells a create that needed no more allocations from one that
// met the failure and swallowed it.
thread_local bool allocationFailed = false;

// With allocationsLeft at 2, two calls succeed and the third throws. The counter goes back to -1
// before the throw, so allocations made while the error is handled succeed and exactly one fails.
// A size of 0 becomes 1 because malloc(0) may return null, which operator new must not.
void* allocate(std::size_t n) {
    if (allocationsLeft == 0) {
        allocationsLeft = -1;
        allocationFailed = true;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// The nothrow forms use up the same countdown, but report the failure as null.
void* allocateOrNull(std::size_t n) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// The plain, array and nothrow forms all go through the countdown, so a failure can hit whichever
// one the code uses.
void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocateOrNull(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocateOrNull(n);
}
// Memory comes from malloc, so each matching form of delete has to hand it to free; the size some
// forms receive isn't needed.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// F_GETFD fails on a closed descriptor and changes nothing on an open one. It looks at the number,
// not at the file behind it.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// What one kind of transfer is built from; the temporary file is an
// upload's, which goes with the descriptor's owner.
struct Start {
    const char* kind;
    // The arguments are rvalue references: the caller's UniqueFd is emptied only when something
    // really moves from it, so afterwards it shows who owns the descriptor.
    std::function<TransferClient*(UniqueFd&&, std::unique_ptr<UserSwitchLock>&&)> create;
    bool ownsTemporary;
};

TEST(TransferAllocationFailures, TheDescriptorHasOneOwnerWhereverAnAllocationFails) {
    EventLoop loop;
    // A listener nobody accepts on: a transfer that starts stays connecting.
    const std::string name = "qvtest-alloc-" + std::to_string(getpid());
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    // The name starts after a zero byte, which makes it an abstract socket address with no file to
    // remove. Each byte within the given length counts as part of such a name, so the length stops
    // at its last character.
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a),
                   socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(listen(listener.get(), 64), 0);
    // The zero byte is appended as a char, since a string literal would end there.
    TransferClient::init(&loop, nullptr, std::string("socket:") + '\0' + name);
    qvtest::TempDir dir;
    // Lets the account "nobody" pass through to home, which it owns below; removing a file takes
    // write permission on its directory.
    chmod(dir.path().c_str(), 0755);
    const auto [uid, gid] = Util::getpwnam("nobody");
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    const std::string path = home + "/file", tmp = home + "/.upload.tmp";
    std::ofstream(path) << "content";
    auto registered = [] { return TransferClient::findActive([](const TransferClient&) { return true; }); };

    const Start starts[] = {
        {"download",
         [&](UniqueFd&& fd, std::unique_ptr<UserSwitchLock>&&) {
             return TransferClient::create<FileTransferClient>("QV.fm.download", 1u, 2u, std::move(fd),
                                                               TransferClient::Download);
         },
         false},
        {"follow",
         [&](UniqueFd&& fd, std::unique_ptr<UserSwitchLock>&& lock) {
             return TransferClient::create<FileTransferClient>("QV.fm.download", 1u, 2u, std::move(fd), path,
                                                               std::move(lock));
         },
         false},
        {"upload",
         [&](UniqueFd&& fd, std::unique_ptr<UserSwitchLock>&& lock) {
             return TransferClient::create<FileTransferClient>("QV.fm.upload", 1u, 2u, std::move(fd), tmp,
                                                               home + "/dst", uint64_t(7), std::move(lock));
         },
         true},
    };
    for (const Start& start : starts) {
        int failures = 0;
        // Step n lets n allocations through and fails the next. If create needed 12, steps 0 to 11
        // would fail and step 12 would end the loop.
        for (long step = 0;; ++step) {
            ASSERT_LT(step, 10000) << start.kind << ": create never got through";
            // Written anew each time, as a transfer that took ownership in the step before has
            // removed it.
            if (start.ownsTemporary) std::ofstream(tmp) << "";
            UniqueFd fd(open((start.ownsTemporary ? tmp : path).c_str(), O_RDWR | O_CLOEXEC));
            // Kept apart because fd no longer knows its number once it has been moved from.
            const int number = fd.get();
            ASSERT_GE(number, 0);
            auto lock = std::make_unique<UserSwitchLock>(uid, gid);
            TransferClient* created = nullptr;
            bool threw = false;
            allocationFailed = false;
            // Armed last and disarmed right after the call, so the allocations of the test's own
            // setup and messages neither count nor fail.
            allocationsLeft = step;
            try {
                created = start.create(std::move(fd), std::move(lock));
            } catch (const std::exception&) {
                threw = true;
            }
            allocationsLeft = -1;
            const std::string where = std::string(start.kind) + " at step " + std::to_string(step);
            // Nobody accepts the connection, so a transfer that started has to be ended by hand.
            if (created) created->finish();
            if (fd.valid()) {
                // Still the caller's: the failed transfer leaves it and the
                // temporary file alone.
                EXPECT_TRUE(threw) << where;
                // Two passes give work put off to the loop its chance to run; a wrong second close
                // would happen there.
                qvtest::runOnce(loop);
                qvtest::runOnce(loop);
                EXPECT_TRUE(isOpen(number)) << "closed behind its owner's back: " << where;
                if (start.ownsTemporary) {
                    EXPECT_EQ(access(tmp.c_str(), F_OK), 0) << where;
                }
            } else {
                // The transfer's: closed when it is deleted, and only then.
                EXPECT_TRUE(qvtest::runUntil(loop, [&] { return !isOpen(number); })) << "leaked: " << where;
                if (start.ownsTemporary) {
                    // Removed on the owner's file thread, which may close the
                    // descriptor a moment before.
                    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return access(tmp.c_str(), F_OK) != 0; }))
                        << where;
                }
            }
            EXPECT_TRUE(qvtest::runUntil(loop, [&] { return !registered(); }))
                << "still registered: " << where;
            // No failure was met, so create has run past its last allocation and every earlier
            // step was tried.
            if (!allocationFailed) {
                EXPECT_FALSE(threw) << where;
                break;
            }
            ++failures;
        }
        // Guards against a countdown that never takes effect, with which the loop would end at
        // once and prove nothing.
        EXPECT_GT(failures, 3) << start.kind;
    }
    // The loop is a local of this test, so the transfers' shared state must be cleared before it
    // goes.
    TransferClient::destroyAll();
}

}  // namespace
