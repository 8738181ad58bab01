#pragma once

#include "client/transfer/TransferClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvbackup {
class Process;
}

// A customer's webspace command: runs the terminal program under the name
// qvexec and streams its stdout and stderr, as plain text, over the data
// connection. The run's end is the connection's end; its status is only
// logged.
//
// Threads: constructed on a job-queue worker (through TransferClient::create,
// under the registry's mutex); connected() and every socket and process
// callback run on the loop thread. Destroyed only by the transfer registry on
// the loop thread (or after the loop has ended); the destructor takes no lock
// and kills a command still running.
class WebspaceExecTransferClient : public TransferClient {
public:
    WebspaceExecTransferClient(std::string cmd, uint32_t taskId, uint32_t random, std::string&& command,
                               std::vector<std::string>&& args, const std::string& cwd,
                               const std::string& username, const std::string& rhost,
                               const std::string& ruser, double timeout = kTimeout);
    ~WebspaceExecTransferClient() override;

protected:
    void connected(Socket&& socket) override;
    void connectFailed() override;
    size_t received(const uint8_t* data, size_t length, bool bufferFull) override;
    // The drain handler: ends a finished run, or resumes reading the output.
    void sendBufferEmpty(bool on) override;

public:
    // Ends the transfer unless output still waits in the socket; the drain
    // handler ends it then. Loop thread.
    void finishIfDrained();

    // The run's time-out in seconds unless the constructor is given another.
    static constexpr double kTimeout = 1800;

private:
    void outputReadable(qvbackup::Process& process, bool fromStdout);
    void processExited(int exitCode, int signal);
    void processTimedOut();
    void keepStreaming();

    std::string _command;
    std::vector<std::string> _args;
    std::string _cwd;
    std::string _username;
    std::string _rhost;
    std::string _ruser;
    std::unique_ptr<qvbackup::Process> _process;
    bool _outputPaused = false;
    const double _timeout;
};
