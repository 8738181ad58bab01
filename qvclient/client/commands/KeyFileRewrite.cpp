/*
 * Rewrites a key file by copy and rename: construction opens the file and a temporary one,
 * replaceEntry and append fill a buffer that flush empties into the temporary file, and commit
 * renames that into place. The order is replaceEntry, append, commit, because append relies on the
 * last byte copied. A valid _fd means the rewrite is still open; commit and close both end it. A
 * null _file stands for an absent key file: reading ends at once, and commit expects the name to
 * be still free.
 */
#include "client/commands/KeyFileRewrite.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/commands/AuthorizedKey.h"
#include "common/process/CustomerFile.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

std::atomic<void (*)(const std::string& path)> KeyFileRewrite::_beforeCommit{nullptr};

KeyFileRewrite::KeyFileRewrite(int dirFd, std::string name, std::string path, UserSwitchLock* owner,
                               off_t maxSize, bool mayBeAbsent)
    : _dir(dirFd), _name(std::move(name)), _path(std::move(path)), _maxSize(maxSize) {
    // A constructor that throws gets no destructor call, so the temporary file has to be removed
    // here.
    try {
        open(owner, mayBeAbsent);
    } catch (...) {
        close();
        throw;
    }
}

KeyFileRewrite::KeyFileRewrite(std::string path, UserSwitchLock* owner, off_t maxSize)
    : _path(std::move(path)), _maxSize(maxSize) {
    const std::filesystem::path p(_path);
    _name = p.filename().string();
    std::string parent = p.parent_path().string();
    // A bare "authorized_keys" has no parent part and is looked up in the working directory.
    if (parent.empty()) parent = ".";
    // O_PATH is enough for the *at calls and needs no read permission on the directory. This open
    // runs before any switch to the owner.
    _ownDir = UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!_ownDir.valid()) {
        // Saved first, as building the text may change errno.
        const int err = errno;
        throw OpenError(StringUtil::sprintf("Failed to open file (%s): %s", _path.c_str(), strerror(err)),
                        err);
    }
    _dir = _ownDir.get();
    try {
        open(owner, false);
    } catch (...) {
        close();
        throw;
    }
}

void KeyFileRewrite::open(UserSwitchLock* owner, bool mayBeAbsent) {
    // Only a lock taken here is released here; a guard the caller already holds stays locked.
    const bool switching = owner != nullptr && !owner->ownsLock();
    if (switching) owner->lock();
    try {
        errno = 0;
        // A regular file only: a FIFO or a device would block or never end.
        UniqueFd fd(CustomerFile::open(_dir, _name, O_RDONLY, 0, _maxSize));
        // The status is taken from the descriptor, so _opened describes the very file being read;
        // commit compares against it. fdopen takes the descriptor over only on success, hence the
        // release after the check.
        if (fd.valid() && fstat(fd.get(), &_opened) == 0) {
            _file.reset(fdopen(fd.get(), "re"));
            if (_file != nullptr) fd.release();
        }
        const int err = errno;
        if (_file == nullptr && !(mayBeAbsent && err == ENOENT))
            throw OpenError(StringUtil::sprintf("Failed to open file (%s): %s", _path.c_str(), strerror(err)),
                            err);
        std::string name;
        errno = 0;
        _fd = UniqueFd(CustomerFile::createUnique(_dir, "." + _name + "_", name));
        if (!_fd.valid()) {
            const std::filesystem::path shown =
                std::filesystem::path(_path).parent_path() / ("." + _name + "_XXXXXX");
            const int err = errno;
            throw OpenError(
                StringUtil::sprintf("Failed to create temporary file (%s): %s", shown.c_str(), strerror(err)),
                err);
        }
        _tmpName = std::move(name);
    } catch (...) {
        if (switching) owner->unlock();
        throw;
    }
    if (switching) owner->unlock();
}

// _dir stays right because moving _ownDir keeps the descriptor's number. _line is exchanged for
// null so that the buffer is freed once.
KeyFileRewrite::KeyFileRewrite(KeyFileRewrite&& other) noexcept
    : _ownDir(std::move(other._ownDir)),
      _dir(other._dir),
      _file(std::move(other._file)),
      _fd(std::move(other._fd)),
      _name(std::move(other._name)),
      _path(std::move(other._path)),
      _tmpName(std::move(other._tmpName)),
      _pending(std::move(other._pending)),
      _maxSize(other._maxSize),
      _read(other._read),
      _written(other._written),
      _opened(other._opened),
      _last(other._last),
      _error(other._error),
      _line(std::exchange(other._line, nullptr)),
      _lineCapacity(std::exchange(other._lineCapacity, 0)) {}

KeyFileRewrite::~KeyFileRewrite() {
    close();
    free(_line);
}

// Needs _dir still open: _ownDir is a member and so outlives the destructor's body. After a commit
// _fd is invalid and nothing is unlinked.
void KeyFileRewrite::close() noexcept {
    _file.reset();
    // Not committed: the temporary file goes with its descriptor.
    if (_fd.valid()) unlinkat(_dir, _tmpName.c_str(), 0);
    _fd.reset();
}

ssize_t KeyFileRewrite::readLine(std::string& line) {
    if (!_fd.valid()) throw std::runtime_error("file already saved no read possible!");
    if (_file == nullptr) return 0;
    const ssize_t n = getline(&_line, &_lineCapacity, _file.get());
    // The file may have grown since it was opened.
    if (n > 0 && (_read += n) > _maxSize) {
        errno = EFBIG;
        return -1;
    }
    if (n > 0) {
        line.assign(_line, size_t(n));
        return n;
    }
    // getline gives -1 both at the end and on an error; only the stream's error flag tells them
    // apart.
    return ferror(_file.get()) ? -1 : 0;
}

// Goes past _pending, _written and _last: the text lands ahead of anything still buffered, is not
// tallied, and may be written only in part.
ssize_t KeyFileRewrite::write(const std::string& text) {
    if (!_fd.valid()) throw std::runtime_error("file already saved no write possible!");
    return ::write(_fd.get(), text.data(), text.size());
}

void KeyFileRewrite::writeAll(const std::string& text) {
    if (text.empty()) return;
    _pending += text;
    // Tallied when queued, so written() may run ahead of what the temporary file holds.
    _written.bytes += off_t(text.size());
    _last = text.back();
    if (_pending.size() >= 65536) flush();
}

void KeyFileRewrite::flush() {
    const std::string text = std::move(_pending);
    // A moved-from string has no specified content. The buffer is emptied before writing, so a
    // failed flush cannot be repeated.
    _pending.clear();
    size_t done = 0;
    while (done < text.size()) {
        errno = 0;
        const ssize_t n = ::write(_fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short copy must never be committed: it would drop the customer's keys.
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            _error = n < 0 ? errno : ENOSPC;
            const std::string tmpPath = (std::filesystem::path(_path).parent_path() / _tmpName).string();
            throw std::runtime_error(StringUtil::sprintf("Failed to write temporary file (%s): %s",
                                                         tmpPath.c_str(), strerror(_error)));
        }
        done += size_t(n);
    }
}

bool KeyFileRewrite::replaceEntry(const std::string& identifier, const std::string& replacement,
                                  size_t replacementItems) {
    // With onlyOne false, duplicates of the identifier are each replaced.
    return replaceEntry([&](const AuthorizedKey& entry) { return entry.id() == identifier; }, replacement,
                        replacementItems, false);
}

bool KeyFileRewrite::replaceEntry(const std::function<bool(const AuthorizedKey&)>& matches,
                                  const std::string& replacement, size_t replacementItems, bool onlyOne) {
    if (!_fd.valid()) throw std::runtime_error("file already saved no write possible!");
    std::string line;
    std::string pending;
    bool matched = false;
    for (;;) {
        errno = 0;
        const ssize_t n = readLine(line);
        if (n == 0) break;
        if (n < 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "Error while reading authorized_keys file (%s): %s", _path.c_str(), strerror(errno));
            throw std::runtime_error("Error while reading authorizes_keys file!");
        }
        if (StringUtil::startsWith(line, "#!QV ")) {
            // Cuts the five characters of "#!QV " but keeps the newline, so putting the prefix
            // back restores the marker line exactly.
            pending = line.substr(5);
            continue;
        }
        // Comment and empty lines stay where they stand; a marker before
        // them still belongs to the key line after them, as in the listing.
        if (line[0] == '#' || line == "\n") {
            writeAll(line);
            continue;
        }
        bool valid = false, match = false;
        size_t items = 0;
        try {
            const AuthorizedKey entry = AuthorizedKey::fromLine(line, pending);
            // Set only once the line has parsed: one that throws keeps match false and is copied
            // unchanged, adding to the bytes but not to the entries.
            valid = true;
            match = matches(entry);
            items = entry.items();
        } catch (const std::invalid_argument& e) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "ignoring invalid entry in '%s': %s",
                         _path.c_str(), e.what());
        }
        if (!match) {
            if (!pending.empty()) writeAll("#!QV " + pending);
            writeAll(line);
            if (valid) {
                ++_written.entries;
                _written.items += items;
            }
        } else {
            // With three matches and onlyOne, the first yields the replacement and the other two
            // nothing; without it, three replacements are written. An empty replacement writes
            // nothing but still returns true. The marker of a matched entry is dropped with it.
            const bool again = matched && onlyOne;
            matched = true;
            if (!replacement.empty() && !again) {
                writeAll(replacement + "\n");
                ++_written.entries;
                _written.items += replacementItems;
            }
        }
        pending.clear();
    }
    // commit does not flush, so the rest must go out here, where a failure can still stop the
    // caller.
    flush();
    return matched;
}

void KeyFileRewrite::append(const std::string& text) {
    // _last starts as a newline, so an empty copy gets no blank first line. The entry counts in
    // written() are left as they are; only the bytes grow.
    if (!_fd.valid()) throw std::runtime_error("file already saved no write possible!");
    // A last line without its newline would swallow the new one.
    if (_last != '\n') writeAll("\n");
    writeAll(text + "\n");
    flush();
}

void KeyFileRewrite::commit() {
    if (!_fd.valid()) throw std::runtime_error("file already saved no write possible!");
    // Loaded once, so the pointer tested is the one called.
    if (auto hook = _beforeCommit.load()) hook(_path);
    // The customer may have appended to her file (flock or not) or replaced
    // it since it was read: renaming over it now would lose her change.
    struct stat now {};
    // Not following links makes a symbolic link put at the name show its own inode, which then
    // differs from the opened file's.
    const bool present = fstatat(_dir, _name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    // Only ENOENT proves absence; another failure, such as EACCES, counts as changed.
    bool same = !present && errno == ENOENT && _file == nullptr;
    if (present && _file != nullptr) {
        struct stat read {};
        // Two different checks: device and inode at the name reveal a replaced file, while size
        // and time from the open descriptor reveal one edited in place. An append taking it from
        // 400 to 480 bytes keeps the inode but fails on the size.
        same = fstat(fileno(_file.get()), &read) == 0 && now.st_dev == _opened.st_dev &&
               now.st_ino == _opened.st_ino && read.st_size == _opened.st_size &&
               read.st_mtim.tv_sec == _opened.st_mtim.tv_sec &&
               read.st_mtim.tv_nsec == _opened.st_mtim.tv_nsec;
    }
    if (!same)
        throw Changed(
            StringUtil::sprintf("authorized_keys file (%s) changed while it was rewritten", _path.c_str()));
    // The mode of the file that was copied; a new file is the owner's alone.
    mode_t mode = 0600;
    if (_file != nullptr) {
        struct stat st {};
        errno = 0;
        if (fstat(fileno(_file.get()), &st) != 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to stat() on file (%s): %s", _path.c_str(), strerror(errno)));
        // Drops the file type bits: 0100644 becomes 0644.
        mode = st.st_mode & 07777;
    }
    errno = 0;
    // Done before the rename, so the file never stands under its final name with another mode.
    if (fchmod(_fd.get(), mode) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to copy upload file permissions: %s", strerror(errno)));
    errno = 0;
    // Both names lie in one directory, so the rename swaps the file in a single step. On failure
    // _fd stays valid and closing still removes the temporary file.
    if (renameat(_dir, _tmpName.c_str(), _dir, _name.c_str()) != 0) {
        const std::string tmpPath = (std::filesystem::path(_path).parent_path() / _tmpName).string();
        throw std::runtime_error(StringUtil::sprintf("Failed to move tmp file (%s) to original (%s): %s",
                                                     tmpPath.c_str(), _path.c_str(), strerror(errno)));
    }
    // The renamed file is the key file now: closing must not remove it.
    _file.reset();
    _fd.reset();
}
