#pragma once

#include "client/transfer/TransferClient.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class EventLoop;
class Socket;

namespace qvbackup {
class Process;
}

// Streams an SQL dump of one database onto a data connection: mysqldump with
// its credentials in a private option file, through gzip when compression was
// asked for. The last program's output goes unchanged onto the connection;
// with compression the two programs share a pipe the agent never reads.
// Reading pauses at the socket's backlog limit and resumes once it drains; the
// transfer finishes only when everything queued has been written.
//
// A failure (no connection, no option file, a program that fails or times out,
// a read error) sends a "QV.db.dump.status" reply with the logged text before
// the connection closes; a dump that completes sends none.
//
// Threads: the constructor runs on the creator's thread (a job-queue worker)
// under the transfer registry's mutex, as TransferClient::create does it;
// every other member, the process callbacks included, runs on the loop thread.
// Destruction: only by the transfer registry on the loop thread
// (TransferClient::deleteFinished / destroyAll), with the registry's mutex
// held: the destructor therefore takes no lock and calls nothing that does.
// It removes the option file and kills whatever still runs.
class DatabaseTransferClient : public TransferClient {
public:
    // Where the option files are made.
    static constexpr const char* OPTION_FILE_DIR = "/run/quelvane/";
    // Name of the status reply of a failed dump.
    static constexpr const char* STATUS_REPLY = "QV.db.dump.status";
    // The user and group id mysqldump runs as: an id without a name, which
    // no database account can be mapped to through the system login
    // (unix_socket), so that only the password opens an account. It owns the
    // option file, which mysqldump reads as its standard input. A dump fails
    // when the user database names this id.
    static constexpr uint32_t DUMP_ID = 2147483646;

    // Throws std::invalid_argument, before any connection is attempted, when
    // user, password or host hold CR, LF or NUL (they would break the option
    // file) or the database name is empty or starts with "-" (mysqldump
    // would take it as an option); otherwise what the base
    // constructor throws ("Failed to connect to Server").
    DatabaseTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, EventLoop* loop,
                           const std::string& host, const std::string& database, const std::string& user,
                           const std::string& password, bool compress);
    ~DatabaseTransferClient() override;

    // Loop thread: makes the option file, starts the programs, sends the
    // header. A failure in here ends the transfer through connectFailed().
    void connected(Socket&& socket) override;
    void connectFailed() override;
    // The server sends nothing on a dump connection: nothing is consumed.
    size_t received(const uint8_t* data, size_t length, bool bufferFull) override;
    // Reading of the producing program on or off.
    void sendBufferEmpty(bool on) override;

    // The option file's text for these credentials (values quoted so that
    // mysqldump reads them back unchanged).
    static std::string optionFileText(const std::string& user, const std::string& password,
                                      const std::string& host);

protected:
    void finishWhenDrained();
    void onBufferEmpty();
    void sendOutput(qvbackup::Process* process);

    // The process whose output goes onto the connection.
    qvbackup::Process* producer() const;
    // Logs text at ERR, marks the transfer failed and sends the failure reply
    // (once), then finishes when drained.
    void fail(const std::string& text);
    // The same without the log line (the caller logged it).
    void markFailed(const std::string& text);
    void mysqldumpExited(int exitCode, int signal);
    void gzipExited(int exitCode, int signal);
    void collectErrors(qvbackup::Process& process, std::string& into, const char* which);
    void removeOptionFile() noexcept;

    std::unique_ptr<qvbackup::Process> _mysqldump;
    std::unique_ptr<qvbackup::Process> _gzip;
    // The loop the programs run on.
    EventLoop* _processLoop;
    std::string _host;
    std::string _database;
    std::string _user;
    std::string _password;
    bool _compress;
    std::string _optionFile;
    std::string _mysqldumpErrors;
    std::string _gzipErrors;
    bool _paused = false;
    // With compression the dump is complete only when both programs ended
    // well, whichever ends first.
    bool _mysqldumpSucceeded = false;
    bool _gzipSucceeded = false;
    // The failure reply went out (or was not to be sent): at most one.
    bool _statusSent = false;
};
