#include "Util/ManagedChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/Log.h"

ManagedChild::ManagedChild(std::string name) : childName(std::move(name)) {
    int fds[2];
    // Both ends close on exec: the worker is forked, never exec'd, and no
    // program it starts (a Lua script's os.execute or io.popen included)
    // may keep the channel the supervisor hands log descriptors over.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error(std::string("ManagedChild: socketpair() failed: ") + std::strerror(errno));
    parentFd = fds[0];
    childFd = fds[1];
}

ManagedChild::~ManagedChild() {
    if (parentFd >= 0) ::close(parentFd);
    if (childFd >= 0) ::close(childFd);
}

void ManagedChild::watchFdUpdate(EventLoop& loop) {
    fdWatcher = loop.watchIO(childFd, 1 /* EV_READ */, [this](int events) { handleFdUpdate(events); });
}

void ManagedChild::handleFdUpdate(int) {
    if (childFd == -1) return;
    int number = -1;
    iovec iov{&number, sizeof number};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    ssize_t n = recvmsg(childFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        if (errno != EAGAIN)
            QV_LOG(Log::ERR, Log::Category::Default, "recvmsg() failed: %s", std::strerror(errno));
        return;
    }
    if (n == 0) {
        QV_LOG(Log::INFO, Log::Category::Default,
               "recvmsg() received 0 bytes - socketpair closed / parent process exited? aborting...");
        if (fdWatcher) fdWatcher->stop();
        ::close(childFd);
        childFd = -1;
        kill(getpid(), SIGTERM);
        return;
    }
    if (msg.msg_controllen < sizeof(cmsghdr)) return;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg->cmsg_level != SOL_SOCKET) {
        QV_LOG(Log::ERR, Log::Category::Default, "recvmsg: unexpected cmsg_level %d", cmsg->cmsg_level);
        return;
    }
    if (cmsg->cmsg_type != SCM_RIGHTS) {
        QV_LOG(Log::ERR, Log::Category::Default, "recvmsg: unexpected cmsg_type %d", cmsg->cmsg_type);
        return;
    }
    if (cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
        // Whatever descriptors did arrive are not kept.
        if (cmsg->cmsg_len > CMSG_LEN(0)) {
            const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
        QV_LOG(Log::ERR, Log::Category::Default, "recvmsg: expected %zu bytes, received %zu bytes",
               static_cast<size_t>(CMSG_LEN(sizeof(int))), static_cast<size_t>(cmsg->cmsg_len));
        return;
    }
    int received;
    std::memcpy(&received, CMSG_DATA(cmsg), sizeof received);
    if (n != sizeof number || number < 0) {
        // Without a target number the descriptor is of no use.
        ::close(received);
        return;
    }
    // The inherited log descriptor is close-on-exec; its replacement must be
    // too, or it leaks into every program the worker starts.
    if (dup3(received, number, O_CLOEXEC) < 0)
        QV_LOG(Log::ERR, Log::Category::Default, "dup2(%d, %d) failed: %s", received, number,
               std::strerror(errno));
    ::close(received);
}
