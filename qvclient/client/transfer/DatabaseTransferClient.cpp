/*
 * Streams a database dump over a transfer connection, optionally through gzip. Once connected, the
 * login data goes into a temporary option file, mysqldump is started with that file as its
 * standard input, and the output of the last program in the chain is passed to the socket chunk by
 * chunk. A backlogged socket pauses the reading and an emptied one resumes it. The exit callbacks
 * decide between Done and Failed, errors meet in markFailed, and the transfer finishes only when
 * the socket's buffer has drained.
 */
#include "client/transfer/DatabaseTransferClient.h"

#include "Util/UniqueFd.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Socket.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "common/process/ProcessCallback.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr double kProgramTimeout = 1800;
constexpr size_t kReadSize = 4096;

// The explicit length 3 makes the NUL part of the set; built from the bare literal, the string
// would end before it.
bool holdsLineBreakOrNul(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Runs before the base class starts connecting, so that a refused request
// leaves no connection attempt behind.
TransferClient::Directions checkedDirection(const std::string& host, const std::string& database,
                                            const std::string& user, const std::string& password) {
    // Each value becomes one line of the option file: a line break would let
    // it add options of its own.
    if (holdsLineBreakOrNul(user)) throw std::invalid_argument("Invalid database user");
    if (holdsLineBreakOrNul(password)) throw std::invalid_argument("Invalid database password");
    if (holdsLineBreakOrNul(host)) throw std::invalid_argument("Invalid database host");
    // mysqldump would read "--result-file=..." as an option.
    if (database.empty() || database[0] == '-') throw std::invalid_argument("Invalid database name");
    // The direction is the same for every request; returning it is what lets the checks run inside
    // the base class initializer.
    return TransferClient::Download;
}

std::string errnoText(int err) {
    return std::strerror(err);
}

// Whether the user database names this id (an error counts as a name).
bool idHasName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // A missing entry is rc 0 with found still null, the one result that lets the dump run. A
    // record too large for the buffer gives ERANGE and so counts as a name.
    return rc != 0 || found != nullptr;
}

}  // namespace

// Starts no process; the values are kept until connected uses them. The loop is a plain pointer
// that is dereferenced there, so it must not be null and must still exist then.
DatabaseTransferClient::DatabaseTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                               EventLoop* loop, const std::string& host,
                                               const std::string& database, const std::string& user,
                                               const std::string& password, bool compress)
    : TransferClient(checkedDirection(host, database, user, password), cmd, taskId, random),
      _processLoop(loop),
      _host(host),
      _database(database),
      _user(user),
      _password(password),
      _compress(compress) {}

DatabaseTransferClient::~DatabaseTransferClient() {
    removeOptionFile();
    // Still running children are killed by their destructors.
    _gzip.reset();
    _mysqldump.reset();
}

// The quotes keep a '#' or blanks at the edges of a password in the value; unquoted, the option
// file reader would take the '#' for the start of a comment and strip the blanks.
std::string DatabaseTransferClient::optionFileText(const std::string& user, const std::string& password,
                                                   const std::string& host) {
    return "[mysqldump]\nuser=\"" + StringUtil::quoteEscape(user) + "\"\npassword=\"" +
           StringUtil::quoteEscape(password) + "\"\nhost=\"" + StringUtil::quoteEscape(host) + "\"\n";
}

// Clearing the name makes a further call do nothing, and an unlink that fails is ignored.
void DatabaseTransferClient::removeOptionFile() noexcept {
    if (_optionFile.empty()) return;
    unlink(_optionFile.c_str());
    _optionFile.clear();
}

// The process whose output goes to the socket: gzip in a compressed run, else mysqldump. Null
// until connected has created it, which is why callers test the result.
qvbackup::Process* DatabaseTransferClient::producer() const {
    return _compress ? _gzip.get() : _mysqldump.get();
}

void DatabaseTransferClient::connected(Socket&& socket) {
    TransferClient::connected(std::move(socket));
    _socket->setBuffEmptyCb([this] { onBufferEmpty(); });

    std::string path = std::string(OPTION_FILE_DIR) + ".mysqldump.ini.XXXXXX";
    // mkostemp writes the final name over the X characters, so it needs a writable, NUL-terminated
    // copy; path keeps the template for the log message.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkostemp makes it 0600; close-on-exec keeps it out of every child.
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        QV_LOG(Log::ERR, Log::Category::Default, "Failed to create temporary ini file for mysqldump (%s): %s",
               path.c_str(), errnoText(err).c_str());
        // Sets the same two marks as markFailed, so that a later failure sends no second reply.
        state = Failed;
        _statusSent = true;
        sendStatus(STATUS_REPLY, _taskId, false, _random, "Failed to create temp ini file", 500, nullptr);
        finishWhenDrained();
        return;
    }
    // Recorded before the first throw below, so the destructor removes the file also when writing
    // it fails.
    _optionFile = name.data();
    std::string text = optionFileText(_user, _password, _host);
    ssize_t written = ::write(fd.get(), text.data(), text.size());
    int err = errno;
    if (written < 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to write to ini-file for dump (%s): %s",
                                                     _optionFile.c_str(), errnoText(err).c_str()));
    // A short write is not continued but ends the setup: a partial file could lack the password or
    // the host.
    if (static_cast<size_t>(written) != text.size())
        throw std::runtime_error(
            StringUtil::sprintf("Failed to write all data to ini-file (%s)", _optionFile.c_str()));

    // The dump account reads the file through its standard input: the
    // directory stays root's alone.
    if (fchown(fd.get(), DUMP_ID, DUMP_ID) != 0) {
        int chownErr = errno;
        throw std::runtime_error(
            StringUtil::sprintf("Failed to hand the ini-file to the dump account (%s): %s",
                                _optionFile.c_str(), errnoText(chownErr).c_str()));
    }
    // Checked before a process object exists, so producer() is null and markFailed has no output
    // to stop.
    if (idHasName(DUMP_ID)) {
        fail(StringUtil::sprintf("The dump account %u has a user name: mysqldump does not run",
                                 unsigned(DUMP_ID)));
        return;
    }

    const std::vector<std::string> env = {"LC_ALL=C"};
    _mysqldump = std::make_unique<qvbackup::Process>(*_processLoop);
    _mysqldump->setStderrCallback(
        [this](qvbackup::Process& p) { collectErrors(p, _mysqldumpErrors, "mysqldump"); });
    _mysqldump->setExitCallback([this](int code, int sig) { mysqldumpExited(code, sig); });
    _mysqldump->setTimeoutCallback([this] { fail("Mysqldump timed out"); });
    // In a compressed run the pipe belongs to gzip; reading it here as well would take bytes out
    // of the dump.
    if (_compress)
        _mysqldump->setStdoutUnread(true);
    else
        _mysqldump->setStdoutCallback([this](qvbackup::Process& p) { sendOutput(&p); });
    // On Linux, opening /dev/stdin opens the file behind it anew at offset 0, so no rewind is
    // needed after the write. That open is checked against the file's owner, hence the fchown
    // above.
    _mysqldump->setStdinFd(fd.release());
    {
        // As an account no database account is mapped to by its system
        // login (unix_socket): only the password opens one, even root's
        // over the local socket.
        UserSwitchLock dumpAccount(DUMP_ID, DUMP_ID);
        // The lock object lives only around mysqldump's start; gzip is started after the block.
        dumpAccount.lock();
        // mysqldump takes --defaults-extra-file only as its first argument, so further options
        // must follow it. The password stays out of the process list this way.
        _mysqldump->exec("mysqldump", {"--defaults-extra-file=/dev/stdin", _database}, kProgramTimeout, env,
                         StringUtil::sprintf("mysqldump API %s", _database.c_str()));
    }

    if (_compress) {
        _gzip = std::make_unique<qvbackup::Process>(*_processLoop);
        // Joins the two programs directly: the dump reaches gzip without passing through this
        // process. It has to be set before gzip's exec.
        _gzip->setStdinFd(_mysqldump->releaseStdoutFd());
        _gzip->setStderrCallback([this](qvbackup::Process& p) { collectErrors(p, _gzipErrors, "gzip"); });
        _gzip->setExitCallback([this](int code, int sig) { gzipExited(code, sig); });
        _gzip->setTimeoutCallback([this] { fail("gzip timed out"); });
        _gzip->setStdoutCallback([this](qvbackup::Process& p) { sendOutput(&p); });
        _gzip->exec("gzip", {}, kProgramTimeout, env,
                    StringUtil::sprintf("gzip for mysqldump API %s", _database.c_str()));
        _gzip->startWatchers();
    }
    // Started last, when _gzip is in place: mysqldump's callbacks can lead to producer(), which is
    // _gzip in a compressed run.
    _mysqldump->startWatchers();
    // Sent only after the programs were started, so a setup that fails earlier answers with its
    // status and no header.
    sendHeader(nullptr);
}

void DatabaseTransferClient::connectFailed() {
    fail("Could not connect to Quelvane server");
}

size_t DatabaseTransferClient::received(const uint8_t*, size_t, bool) {
    return 0;
}

void DatabaseTransferClient::sendBufferEmpty(bool on) {
    if (qvbackup::Process* p = producer()) p->watchStdout(on);
}

// Finishing at once could lose buffered output or the status reply. With data still buffered
// nothing happens here, and onBufferEmpty calls again; without a socket, as after a failed
// connection, there is nothing to wait for.
void DatabaseTransferClient::finishWhenDrained() {
    if (!_socket || _socket->buffEmpty()) finish();
}

void DatabaseTransferClient::onBufferEmpty() {
    if (state == Done || state == Failed) {
        finishWhenDrained();
        return;
    }
    // Only a pause made by sendOutput is lifted, so an emptied buffer does not switch on reading
    // that was not stopped for a backlog.
    if (_paused) {
        _paused = false;
        if (qvbackup::Process* p = producer()) p->watchStdout(true);
    }
}

// Moves at most one chunk of 4096 bytes per call. Until queue.add the chunk is this function's to
// delete, as the early returns do; afterwards it is left to the queue.
void DatabaseTransferClient::sendOutput(qvbackup::Process* process) {
    auto* chunk = new std::vector<uint8_t>(kReadSize);
    ssize_t n = process->readStdout(chunk->data(), chunk->size());
    if (n < 0) {
        int err = errno;
        delete chunk;
        if (err == EAGAIN || err == EINTR) return;
        // The watcher would report the same error again and again.
        process->watchStdout(false);
        fail(StringUtil::sprintf("Error while reading from stdout of process: %s", errnoText(err).c_str()));
        return;
    }
    // The end of the output says nothing about success; that is left to the exit callbacks.
    if (n == 0) {
        delete chunk;
        return;
    }
    chunk->resize(static_cast<size_t>(n));
    ChunkQueue queue;
    queue.add(chunk);
    switch (_socket ? _socket->send(queue) : Socket::SEND_CLOSED) {
        case Socket::SEND_BACKLOGGED:
            // With reading stopped the pipe fills up and the program blocks in its write, which
            // bounds the memory a slow receiver can cost. onBufferEmpty resumes it through
            // _paused.
            process->watchStdout(false);
            _paused = true;
            if (state == Connecting) state = Streaming;
            break;
        case Socket::SEND_CLOSED:
            process->watchStdout(false);
            fail("Data connection closed during database dump");
            break;
        default:
            if (state == Connecting) state = Streaming;
            break;
    }
}

// Only gathers the text; the exit callbacks log it, and only when the program failed. A read error
// stops the watching but not the dump.
void DatabaseTransferClient::collectErrors(qvbackup::Process& process, std::string& into, const char* which) {
    char buf[kReadSize];
    ssize_t n = process.readStderr(buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        QV_LOG(Log::ERR, Log::Category::Default, "Error while reading from stderr of %s process: %s", which,
               errnoText(errno).c_str());
        process.watchStderr(false);
    }
}

void DatabaseTransferClient::mysqldumpExited(int exitCode, int signal) {
    // An exitCode of -1 stands for death by signal: -1 with signal 9 gives "got signaled 9
    // (Killed)", while 2 gives "exited with status code 2".
    if (exitCode == -1 || exitCode != 0) {
        std::string text =
            exitCode == -1
                ? StringUtil::sprintf("Mysqldump process got signaled %d (%s)", signal, strsignal(signal))
                : StringUtil::sprintf("Mysqldump process exited with status code %d", exitCode);
        QV_LOG(Log::ERR, Log::Category::Default, text);
        if (!_mysqldumpErrors.empty())
            QV_LOG(Log::ERR, Log::Category::Default, "Mysqldump stderr: %s", _mysqldumpErrors.c_str());
        markFailed(text);
        return;
    }
    QV_LOG(Log::DEBUG, Log::Category::Default, "Mysqldump finished successfully");
    _mysqldumpSucceeded = true;
    // The two exits may come in either order, and the later one completes the transfer. Without
    // compression gzip's flag is not asked.
    if (_compress && !_gzipSucceeded) return;
    // After a time-out the state stays Failed even if the program still ends with status 0.
    if (state != Failed) state = Done;
    finishWhenDrained();
}

void DatabaseTransferClient::gzipExited(int exitCode, int signal) {
    if (exitCode != 0) {
        std::string text =
            exitCode == -1
                ? StringUtil::sprintf("gzip process got signaled %d (%s)", signal, strsignal(signal))
                : StringUtil::sprintf("gzip process exited with status code %d", exitCode);
        QV_LOG(Log::ERR, Log::Category::Default, text);
        if (!_gzipErrors.empty())
            QV_LOG(Log::ERR, Log::Category::Default, "gzip stderr: %s", _gzipErrors.c_str());
        markFailed(text);
        return;
    }
    QV_LOG(Log::DEBUG, Log::Category::Default, "gzip finished successfully");
    // Set before the test below, so that a mysqldump exit arriving later finds it and completes
    // the transfer.
    _gzipSucceeded = true;
    // gzip also ends well on the end of a failed dump's output.
    if (!_mysqldumpSucceeded) return;
    if (state != Failed) state = Done;
    finishWhenDrained();
}

// For errors not logged yet; the exit callbacks write their own log lines and call markFailed
// directly.
void DatabaseTransferClient::fail(const std::string& text) {
    QV_LOG(Log::ERR, Log::Category::Default, text);
    markFailed(text);
}

void DatabaseTransferClient::markFailed(const std::string& text) {
    // A dump that failed keeps failed: later ends (gzip after mysqldump, a
    // signal after the time-out) neither turn it into a success nor send a
    // second reply.
    if (state != Failed) {
        state = Failed;
        // The tail of a failed dump is worthless: stop reading it.
        if (qvbackup::Process* p = producer()) p->watchStdout(false);
    }
    if (!_statusSent) {
        _statusSent = true;
        sendStatus(STATUS_REPLY, _taskId, false, _random, text, 500, nullptr);
    }
    finishWhenDrained();
}
