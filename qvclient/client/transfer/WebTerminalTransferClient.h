#pragma once

#include "client/transfer/TransferClient.h"
#include "common/process/PseudoTerminal.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An interactive web terminal: joins the data connection to the terminal
// program on a pseudo terminal, raw bytes both ways.
//
// Threads: constructed on the loop thread (by "webterm.start") under the
// transfer registry's mutex; every callback (socket, terminal) and resize()
// run on the loop thread. Destroyed only by the transfer registry on the loop
// thread (or after the loop has ended); the destructor takes no lock: it hangs
// up the terminal (SIGHUP to a program still running) and the base closes the
// connection, dropping output still queued.
class WebTerminalTransferClient : public TransferClient {
public:
    // Input from the server that waits for the terminal beyond this stops
    // reading the socket until the terminal has taken it.
    static constexpr size_t INPUT_LIMIT = 1024 * 1024;

    WebTerminalTransferClient(std::string cmd, uint32_t taskId, uint32_t random, bool readOnly,
                              const std::string& user, const std::string& group, const std::string& remoteIp,
                              std::string&& command, std::string&& arg);
    ~WebTerminalTransferClient() override;

protected:
    void connected(Socket&& socket) override;
    void connectFailed() override;
    size_t received(const uint8_t* data, size_t length, bool bufferFull) override;
    void sendBufferEmpty(bool on) override;

public:
    // Sets the terminal's window size. Loop thread.
    void resize(unsigned short cols, unsigned short lines);

private:
    void terminalWritable(PseudoTerminal& terminal);
    void terminalReadable(PseudoTerminal& terminal);
    void terminalExited(PseudoTerminal::exitType how, int code);

    std::unique_ptr<PseudoTerminal> _terminal;
    std::string _command;
    std::string _arg;
    std::vector<uint8_t> _input;
    std::unique_ptr<std::vector<uint8_t>> _pending;
    bool _inputPaused = false;
};
