#pragma once

#include "Util/Error.h"

#include <sys/types.h>

#include <string>

// The daemon's pid file: created (mode 0644) with checks against symbolic
// link races, held by a write record lock and holding "<pid>\n". Closing
// releases the lock; the file itself stays until remove().
class Pid : public Error {
public:
    // Throws std::runtime_error when the file cannot be created, is not a
    // regular file, changed under us, or is locked by another process.
    explicit Pid(const std::string& path);
    ~Pid();
    Pid(const Pid&) = delete;
    Pid& operator=(const Pid&) = delete;

    // In a process other than the creator, takes the lock over (waiting while
    // the creator still holds it); then writes the calling process's pid.
    // False with the reason in getError().
    bool update();
    void close();
    // Deletes the file; a failure is ignored.
    void remove();
    int getFD() const { return fd; }
    // The process holding the write lock of the pid file at path; 0 when
    // none does or the file cannot be read. Only for other processes than
    // the holder: closing any descriptor of the file drops its own lock.
    static pid_t lockHolder(const std::string& path);
    const std::string& getFilename() const { return filename; }

private:
    int fd = -1;
    pid_t pid;
    std::string filename;
};
