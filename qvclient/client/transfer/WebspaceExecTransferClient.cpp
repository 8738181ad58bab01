/*
 * Runs one command as a child process and sends its stdout and stderr, merged in the order they
 * are read, over a data connection. The process is created, wired and started once the connection
 * stands. Output and the end of the run arrive as separate callbacks that share state: the exit
 * and time-out handlers set it and then finish if the socket has drained. Otherwise the next drain
 * looks at state and either ends the transfer or resumes paused reading.
 */
#include "client/transfer/WebspaceExecTransferClient.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Socket.h"
#include "Util/Configuration.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "common/process/ProcessCallback.h"

#include <cerrno>
#include <cstring>
#include <utility>

WebspaceExecTransferClient::WebspaceExecTransferClient(std::string cmd, uint32_t taskId, uint32_t random,
                                                       std::string&& command, std::vector<std::string>&& args,
                                                       const std::string& cwd, const std::string& username,
                                                       const std::string& rhost, const std::string& ruser,
                                                       double timeout)
    : TransferClient(TransferClient::Download, std::move(cmd), taskId, random),
      _command(std::move(command)),
      _args(std::move(args)),
      _cwd(cwd),
      _username(username),
      _rhost(rhost),
      _ruser(ruser),
      _timeout(timeout) {}

// The process goes first: its child is killed before the base closes the
// connection.
WebspaceExecTransferClient::~WebspaceExecTransferClient() = default;

void WebspaceExecTransferClient::connected(Socket&& socket) {
    TransferClient::connected(std::move(socket));

    // The process is tied to the loop, so it is made here on the loop thread. Until then _process
    // is null, which the drain handler checks.
    _process = std::make_unique<qvbackup::Process>(*loop());
    // Both pipes share one handler; the flag tells it which one to read.
    _process->setStderrCallback([this](qvbackup::Process& p) { outputReadable(p, false); });
    _process->setStdoutCallback([this](qvbackup::Process& p) { outputReadable(p, true); });
    _process->setTimeoutCallback([this] { processTimedOut(); });
    _process->setExitCallback([this](int exitCode, int signal) { processExited(exitCode, signal); });

    // The user, remote and directory details travel in the environment, the command and its
    // arguments in the argument list.
    const std::vector<std::string> env{"QV_USER=" + _username, "QV_RHOST=" + _rhost, "QV_RUSER=" + _ruser,
                                       "QV_PAM=qvexec", "QV_CWD=" + _cwd};
    // Inserted back to front: command "ls" with {"-l"} becomes {"ls", "-l"} and then {"--", "ls",
    // "-l"}, with the usual end-of-options mark leading. _args is changed in place, so this must
    // run once per object.
    _args.insert(_args.begin(), _command);
    _args.insert(_args.begin(), "--");
    const std::string dir = FileUtil::absName((*cfg)["libexec_path"], (*cfg)["base_path"]);
    const std::string program = dir + "/qvterm";
    // Swaps the last path part: "/a/b/qvterm" gives "/a/b/qvexec". The slash is sure to be found
    // because program was just built with one.
    const std::string argv0 = program.substr(0, program.rfind('/')) + "/qvexec";

    QV_LOG(Log::INFO, Log::Category::Default, "Starting user webspace exec: %s (%s)", _username.c_str(),
           _command.c_str());
    _process->exec(program, _args, _timeout, env, argv0);
    sendHeader(json{{"content-type", "text/plain"}});
    // Started after the header is sent, so that command output cannot come ahead of it.
    _process->startWatchers();
}

void WebspaceExecTransferClient::connectFailed() {
    QV_LOG(Log::ERR, Log::Category::Default, "Could not connect to Quelvane server");
    // Set before finishing, so the transfer ends as failed; no process exists at this point.
    state = TransferClient::Failed;
    finishIfDrained();
}

size_t WebspaceExecTransferClient::received(const uint8_t*, size_t length, bool) {
    // Reporting the full length discards the bytes: the command gets no input from the connection.
    return length;
}

void WebspaceExecTransferClient::finishIfDrained() {
    Socket* s = socket();
    // A missing socket counts as drained, which lets a failed connection end at once.
    if (!s || s->buffEmpty()) finish();
}

void WebspaceExecTransferClient::outputReadable(qvbackup::Process& process, bool fromStdout) {
    auto buffer = std::make_unique<std::vector<uint8_t>>(Socket::BUFFER_SIZE, 0);
    const ssize_t got = fromStdout ? process.readStdout(buffer->data(), buffer->size())
                                   : process.readStderr(buffer->data(), buffer->size());
    if (got < 0) {
        // Nothing was lost: the watch is still on and calls again when there is data.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        QV_LOG(Log::ERR, Log::Category::Default, "Error while reading from stdout of process: %s",
               strerror(errno));
        state = TransferClient::Failed;
        finishIfDrained();
        return;
    }
    // The end of the run comes with the exit report.
    if (got == 0) return;
    buffer->resize(size_t(got));
    ChunkQueue chunks;
    // release() passes the chunk's ownership to the queue.
    chunks.add(buffer.release());
    const int sent = socket()->send(chunks);
    if (sent == Socket::SEND_BACKLOGGED) {
        // Both streams wait: a command writing to stderr alone must not fill
        // the socket's queue without bound either.
        process.watchStdout(false);
        process.watchStderr(false);
        // Remembers that the pipes were switched off here, so that a drain without a preceding
        // pause leaves the watches alone.
        _outputPaused = true;
        keepStreaming();
    } else if (sent == Socket::SEND_CLOSED) {
        state = TransferClient::Failed;
        finishIfDrained();
    } else {
        keepStreaming();
    }
}

// Output still read after a failure (a time-out, a read error on the other
// pipe) must not turn the failed run back into a running one.
void WebspaceExecTransferClient::keepStreaming() {
    if (state != TransferClient::Failed) state = TransferClient::Streaming;
}

void WebspaceExecTransferClient::sendBufferEmpty(bool) {
    // The end of the run is tested first, so a finished or failed one does not get its pipes
    // switched on again.
    if (state == TransferClient::Done || state == TransferClient::Failed) {
        finishIfDrained();
    } else if (_outputPaused && _process) {
        _outputPaused = false;
        _process->watchStderr(true);
        _process->watchStdout(true);
    }
}

void WebspaceExecTransferClient::processExited(int exitCode, int signal) {
    // An exitCode of -1 stands for death by signal, and signal has a meaning just then: -1 with 9
    // is logged as signal 9, while 3 is logged as status 3. Both count as failed.
    if (exitCode == 0) {
        QV_LOG(Log::DEBUG, Log::Category::Default, "webspace exec process finished successfully: %s (%s)",
               _username.c_str(), _command.c_str());
        state = TransferClient::Done;
    } else if (exitCode == -1) {
        QV_LOG(Log::ERR, Log::Category::Default, "webspace exec process got signaled %d (%s): %s (%s)",
               signal, strsignal(signal), _username.c_str(), _command.c_str());
        state = TransferClient::Failed;
    } else {
        QV_LOG(Log::ERR, Log::Category::Default, "webspace exec process exited with status code %d: %s (%s)",
               exitCode, _username.c_str(), _command.c_str());
        state = TransferClient::Failed;
    }
    // state must be set by now: if output is still queued this call does nothing, and the later
    // drain decides by state.
    finishIfDrained();
}

void WebspaceExecTransferClient::processTimedOut() {
    QV_LOG(Log::ERR, Log::Category::Default, "webspace exec process timed out: %s (%s)", _username.c_str(),
           _command.c_str());
    // Set before the call below, for the same reason as at a normal exit: a drain that comes later
    // must find the run ended.
    state = TransferClient::Failed;
    finishIfDrained();
}
