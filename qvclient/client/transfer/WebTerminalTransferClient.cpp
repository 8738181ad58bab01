/*
 * Relays bytes between a data connection and a helper program on a pseudo terminal. Input from the
 * socket gathers in _input and leaves when the terminal can take it; output is read into a fresh
 * chunk and handed to the socket's send queue. Each side is slowed by switching off reading on the
 * other, so neither queue grows without limit. The program starts once the connection stands, and
 * the session ends through finish(), whichever side stops first.
 */
#include "client/transfer/WebTerminalTransferClient.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Socket.h"
#include "Util/Configuration.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

WebTerminalTransferClient::WebTerminalTransferClient(std::string cmd, uint32_t taskId, uint32_t random,
                                                     bool readOnly, const std::string& user,
                                                     const std::string& group, const std::string& remoteIp,
                                                     std::string&& command, std::string&& arg)
    : TransferClient(TransferClient::Both, std::move(cmd), taskId, random),
      _command(std::move(command)),
      _arg(std::move(arg)) {
    _terminal = std::make_unique<PseudoTerminal>(loop(), readOnly, user, group, remoteIp);
    // The callbacks hold a bare this, which works because the terminal is a member and goes away
    // with this object.
    _terminal->setReadCallback([this](PseudoTerminal& t) { terminalReadable(t); });
    _terminal->setWriteCallback([this](PseudoTerminal& t) { terminalWritable(t); });
    _terminal->setExitCallback(
        [this](PseudoTerminal&, PseudoTerminal::exitType how, int code) { terminalExited(how, code); });
}

WebTerminalTransferClient::~WebTerminalTransferClient() = default;

void WebTerminalTransferClient::connected(Socket&& socket) {
    TransferClient::connected(std::move(socket));
    // The match is exact, and a refusal comes before a program is started or a header is sent.
    if (_command != "shell") {
        QV_LOG(Log::ERR, Log::Category::Default, "Unknown/unsupported command: " + _command);
        finish();
        return;
    }
    const std::string path = FileUtil::absName((*cfg)["libexec_path"], (*cfg)["base_path"]) + "/qvterm";
    _terminal->exec(path, path);
    sendHeader(json());
    wantRead(true);
    // Reading from the terminal is switched on after the header is sent, so output follows the
    // header on the connection.
    _terminal->wantRead(true);
}

void WebTerminalTransferClient::connectFailed() {
    QV_LOG(Log::ERR, Log::Category::Default, "Unable to connect to Quelvane server");
    finish();
}

size_t WebTerminalTransferClient::received(const uint8_t* data, size_t length, bool) {
    // Everything offered is taken, so the queue can pass the limit by one delivery: 1,048,000
    // bytes queued plus 4,096 new ones make 1,052,096, which is over 1,048,576 and pauses the
    // socket.
    _input.insert(_input.end(), data, data + length);
    _terminal->wantWrite(true);
    // A terminal that does not take its input must not make the agent buffer
    // without bound: the server's bytes wait in the socket instead.
    if (_input.size() >= INPUT_LIMIT && !_inputPaused) {
        _inputPaused = true;
        wantRead(false);
    }
    return length;
}

void WebTerminalTransferClient::terminalWritable(PseudoTerminal& terminal) {
    if (_input.empty()) {
        // Left on, the watch would keep calling back with nothing to write.
        terminal.wantWrite(false);
        return;
    }
    ssize_t written;
    do {
        written = terminal.write(_input);
    } while (written < 0 && errno == EINTR);
    if (written == 0) {
        QV_LOG(Log::INFO, Log::Category::Default, "Terminal got closed.");
        finish();
        return;
    }
    if (written > 0) {
        // A write may take just part of the queue. If 4,096 of 1,052,096 bytes go, 1,048,000 stay
        // at the front for the next call, and being under the limit they let the socket be read
        // again.
        _input.erase(_input.begin(), _input.begin() + written);
        if (_input.empty()) terminal.wantWrite(false);
        if (_inputPaused && _input.size() < INPUT_LIMIT) {
            _inputPaused = false;
            wantRead(true);
        }
        return;
    }
    // The terminal is full for now: the input stays queued and the watch stays on, so the next
    // callback retries.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // Saved first, because building the message and logging can change errno.
    const int err = errno;
    state = TransferClient::Failed;
    QV_LOG(
        Log::ERR, Log::Category::Default,
        std::string("Error while writing to the terminal (closing transfer connection): ") + strerror(err));
    finish();
}

void WebTerminalTransferClient::terminalReadable(PseudoTerminal& terminal) {
    // The buffer survives a read that found nothing and is reused. It is at full size whenever it
    // exists here, since it is shrunk just before it is given away.
    if (!_pending) _pending = std::make_unique<std::vector<uint8_t>>(Socket::BUFFER_SIZE, 0);
    ssize_t got;
    do {
        got = terminal.read(_pending->data(), _pending->size());
    } while (got < 0 && errno == EINTR);
    // Linux reports the hang-up of the slave side as EIO: that is the end of
    // the session, not a failure.
    if (got == 0 || (got < 0 && errno == EIO)) {
        _pending.reset();
        state = TransferClient::Done;
        // The program's exit report comes on its own and ends the transfer;
        // finishing now would drop it.
        if (terminal.isRunning()) {
            // A hung-up terminal stays readable, so the watch would fire again and again until the
            // exit report arrives.
            terminal.wantRead(false);
            return;
        }
        finish();
        return;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        const int err = errno;
        QV_LOG(Log::ERR, Log::Category::Default,
               std::string("Failed to read from terminal (closing transfer connection): ") + strerror(err));
        _pending.reset();
        state = TransferClient::Failed;
        finish();
        return;
    }
    // Cut to what was read, so the zero filling behind it is not sent.
    _pending->resize(size_t(got));
    ChunkQueue chunks;
    // release() gives the chunk to the queue and leaves _pending null, which makes the next read
    // allocate a new one.
    chunks.add(_pending.release());
    const int sent = socket()->send(chunks);
    if (sent == Socket::SEND_BACKLOGGED) {
        // This chunk is already handed over and is not sent again; just further reading waits,
        // until sendBufferEmpty turns it back on.
        terminal.wantRead(false);
    } else if (sent == Socket::SEND_CLOSED) {
        state = TransferClient::Failed;
        finish();
    }
}

void WebTerminalTransferClient::sendBufferEmpty(bool on) {
    _terminal->wantRead(on);
}

// The meaning of code depends on how: a return code after a normal exit, otherwise a signal
// number. state is not touched, so a non-zero return code does not mark the transfer as failed
// here.
void WebTerminalTransferClient::terminalExited(PseudoTerminal::exitType how, int code) {
    if (how == PseudoTerminal::Exited) {
        QV_LOG(Log::INFO, Log::Category::Default,
               "Terminal exited with return code: " + std::to_string(code));
    } else {
        QV_LOG(Log::INFO, Log::Category::Default,
               std::string("Terminal exited after signaled with signal: ") + strsignal(code) + "(" +
                   std::to_string(code) + ")");
    }
    QV_LOG(Log::INFO, Log::Category::Default, "Closing transfer connection");
    finish();
}

void WebTerminalTransferClient::resize(unsigned short cols, unsigned short lines) {
    _terminal->resize(cols, lines);
}
