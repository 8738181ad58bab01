#pragma once

#include "Util/FileUtil.h"
#include "Util/UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

class AuthorizedKey;
class UserSwitchLock;

// A rewrite of an authorized_keys file: the file is read line by line and
// copied into a hidden temporary file beside it ("." + name + "_XXXXXX"),
// which replaces it by a rename only on commit(). Destroyed without a commit,
// the temporary file is removed and the key file stays as it was, so the key
// file is always either the old one or the complete new one.
//
// Everything happens below the directory's descriptor, never by a path
// another account could change on the way. Takes no lock: the customer can
// lock her own file, so the agent orders its own changes of one account's
// file itself (SshKeyHandler) and never waits for a lock she holds.
//
// Threads: one object belongs to one thread at a time; it may be moved to
// another and destroyed there. Nothing in it is shared.
class KeyFileRewrite {
public:
    // What a failed open or creation throws; error is its errno.
    struct OpenError : std::runtime_error {
        OpenError(const std::string& text, int error) : std::runtime_error(text), error(error) {}
        int error;
    };
    // What commit() throws when the key file is no longer what was read
    // (the customer appended to it or replaced it meanwhile): the caller
    // starts over with a new object, so her change is not lost.
    struct Changed : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Opens name in dirFd (which must stay open as long as the object) and
    // creates the temporary file there; path is the key file's name in texts.
    // With an owner guard (not locked by the caller) both opens run with the
    // owner's identity, so the new file belongs to the owner. With
    // mayBeAbsent, a key file that does not exist reads as empty and the
    // committed file gets mode 0600.
    // Throws OpenError: "Failed to open file (%s): %s", "Failed to create
    // temporary file (%s): %s"; or the guard's switch error. Nothing
    // stays open and no temporary file stays behind after a throw.
    // The key file must be a regular file (no final symbolic link, no FIFO or
    // device) of at most maxSize bytes, else the open fails; reading past
    // maxSize (the file grew) is a read error (EFBIG).
    KeyFileRewrite(int dirFd, std::string name, std::string path, UserSwitchLock* owner, off_t maxSize,
                   bool mayBeAbsent = false);
    // The same for a path, its directory opened as usual.
    explicit KeyFileRewrite(std::string path, UserSwitchLock* owner = nullptr,
                            off_t maxSize = 4 * 1024 * 1024);
    ~KeyFileRewrite();
    KeyFileRewrite(KeyFileRewrite&& other) noexcept;
    KeyFileRewrite& operator=(KeyFileRewrite&&) = delete;
    KeyFileRewrite(const KeyFileRewrite&) = delete;
    KeyFileRewrite& operator=(const KeyFileRewrite&) = delete;

    // The next line with its newline into line; its length, 0 at the end, -1
    // on a read error. Throws "file already saved no read possible!" once
    // committed.
    ssize_t readLine(std::string& line);
    // One write call to the temporary file; its result. Throws "file already
    // saved no write possible!" once committed.
    ssize_t write(const std::string& text);
    // Copies the key file into the temporary file, replacing each entry with
    // the identifier (and its marker line) by the replacement plus a newline,
    // or dropping it when the replacement is empty; every other byte, lines
    // that cannot be read included, is copied as it is. A marker belongs to
    // the next key line, across empty and comment lines (as the listing
    // pairs them), and is written right before it. True when an entry
    // matched. Throws std::runtime_error on a read or write error. A
    // replacement counts as one entry of replacementItems in written().
    bool replaceEntry(const std::string& identifier, const std::string& replacement,
                      size_t replacementItems = 0);
    // The same for the entries matches accepts; with onlyOne, the first of
    // them is replaced and the others dropped, so that one key keeps one
    // entry.
    bool replaceEntry(const std::function<bool(const AuthorizedKey&)>& matches,
                      const std::string& replacement, size_t replacementItems, bool onlyOne);
    // What the copy holds so far, as a listing counts it: the entries (key
    // lines that read), their options and patterns (AuthorizedKey::items),
    // and the bytes.
    struct Tally {
        size_t entries = 0;
        size_t items = 0;
        off_t bytes = 0;
    };
    const Tally& written() const { return _written; }
    // Adds text after everything copied, on a line of its own. Throws
    // std::runtime_error ("Failed to write temporary file (%s): %s") when it
    // cannot be written whole; error() holds the errno then.
    void append(const std::string& text);
    // Gives the temporary file the key file's mode and renames it over the
    // key file (run it with the owner's identity). First checks that the key
    // file is still the one read, as read (same file at the name, size and
    // modification time; still absent when it was); else throws Changed.
    // Throws std::runtime_error ("Failed to stat() on file (%s): %s", "Failed
    // to copy upload file permissions: %s", "Failed to move tmp file (%s) to
    // original (%s): %s"); the object then stays open and the key file
    // unchanged.
    void commit();
    // Bytes of the key file read so far.
    off_t bytesRead() const { return _read; }

    // Tests only: run by commit() before it looks at the key file, with its
    // path, to change the file in between as its owner could. Null in the
    // programs.
    static std::atomic<void (*)(const std::string& path)> _beforeCommit;
    const std::string& path() const { return _path; }
    // The errno of the last failed write of the copy; 0 when none failed.
    int error() const { return _error; }

private:
    void open(UserSwitchLock* owner, bool mayBeAbsent);
    // The copy goes out in large writes; every byte is written or it throws.
    void writeAll(const std::string& text);
    void flush();
    void close() noexcept;

    UniqueFd _ownDir;
    int _dir = -1;
    FileUtil::FilePtr _file;
    UniqueFd _fd;
    std::string _name;
    std::string _path;
    std::string _tmpName;
    std::string _pending;
    off_t _maxSize;
    off_t _read = 0;
    Tally _written;
    // The key file as it was opened (st_ino 0: there was none).
    struct stat _opened {};
    // The last byte copied, so an append starts on a line of its own.
    char _last = '\n';
    int _error = 0;
    char* _line = nullptr;
    size_t _lineCapacity = 0;
};
