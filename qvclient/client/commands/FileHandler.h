#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

struct stat;
class QvcpRequest;
class QvcpRouter;

// The panel's file manager: listing, permission changes, log-file lists,
// directories, removal, moves and copies in a customer's tree, and the
// transfers that hand an open file to a FileTransferClient.
//
// Every command works as the customer (a UserSwitchLock held around the
// file work) and through descriptors (CustomerTree): the base path is
// opened, and every path of a request is reached beneath it with the
// kernel's confined resolution and *at calls, never resolved once and then
// used again by name. A path leading out of the base answers 400 "Given
// path escapes base path"; one that cannot be reached, also behind a
// directory the customer may not search, 404 "File or directory not
// found". Links are followed, relative or absolute, as long as they stay
// beneath the base. rm, mv and cp act on the named entry itself (a symbolic
// link, not its target); rm and mv wherever the link points, cp refuses
// one that leads outside; a recursive cp of a directory into itself
// answers 400 "Cannot copy a directory into itself" with nothing written; a
// cp that meets a FIFO, socket or device answers 400 "Cannot copy a FIFO"
// ("a socket", "a device"), what it copied before staying; rm removes a
// tree however deep. Customer files are opened without waiting: one that a lease holder
// (or a FIFO) would hold up fails its command at once. A
// "username" that is no customer account (CustomerAccount: uid 0 under any
// name, an account outside the host's range, a name that is not one plain
// path component) is refused with 403 "Access denied: " and why
// (CustomerAccount::refusal), an unknown one too. rm of the base itself ("",
// ".") answers 400 "Cannot remove the base directory" with nothing removed;
// a perm.change mode that is no octal number up to 07777 answers 400
// "Invalid mode '<mode>': an octal number of permission bits expected", one
// with set-id or sticky bits 400 "Invalid mode '<mode>': set-user-ID,
// set-group-ID and sticky bits are not set by the file manager"; an upload's
// "dirPerms" outside 0-07777 answers 400 "Invalid dirPerms <n>: permission
// bits (0 to 07777) expected".
//
// Stateless; the handlers run queued on job-queue worker threads, several at
// a time, and answer "<command>.status" on the request's own connection with
// {"success": true[, "data"]} or {"success": false, "detail", "httpStatus"
// [, "random"]}; a started transfer answers by itself. Malformed members, an
// unknown user and an entry that cannot be read end the command through the
// router's error reply.
//
// Names that are not UTF-8: the panel gets every name and path as JSON text,
// which only carries UTF-8, yet a customer's file may be named with any
// bytes. So names go out, and paths come in, in one reversible form
// (encodeName, decodePath): each byte that is not part of a valid UTF-8
// sequence is written as "\x" and two lower-case hex digits ("n\xff\xfe"),
// and a backslash that would otherwise read as such an escape is written
// "\x5c"; everything else stays as it is, so a UTF-8 name keeps its text.
// Coming in, "\x5c" and "\x80" to "\xff" (either case) turn back into their
// bytes; any other backslash is a backslash. A name the panel got from a
// listing thus names that entry again in "path", "from", "to" and "only".
class FileHandler {
public:
    // Bounds of one directory listing of "QV.files.get", and of one list of
    // "QV.logfiles.list": entries and bytes of the records or names. A
    // listing cut at either answers what fits, in directory order, with
    // "truncated": true beside "data"; a log-file list stops reading there
    // and answers what it read, sorted as ever, marked the same way.
    static constexpr size_t maxListEntries = 50000;
    static constexpr size_t maxListBytes = size_t(8) << 20;

    static void addRoutes(QvcpRouter& server);

    // A name or path as the panel sees it, and back; see above.
    // decodePath(encodeName(x)) == x for any bytes x.
    static std::string encodeName(const std::string& raw);
    static std::string decodePath(const std::string& text);

    // The entry record of a status read for name: "mode" ("%04o" of the
    // permission bits), "name", "user", "group", "size", "mtime" (UTC,
    // RFC 3339), "type" ("dir" or "file"). An owner or group without a name
    // is shown as its number.
    static nlohmann::json statToJson(const struct stat& st, const std::string& name);
    // Answers {"success": false, "detail", "httpStatus"}, with "random" when
    // it is not 0.
    static void replyError(QvcpRequest& request, const std::string& detail, int httpStatus,
                           uint32_t random = 0);

    static void get(QvcpRequest& request, nlohmann::json& data);
    static void changePermissions(QvcpRequest& request, nlohmann::json& data);
    static void listLogfiles(QvcpRequest& request, nlohmann::json& data);
    static void makeDirectory(QvcpRequest& request, nlohmann::json& data);
    static void remove(QvcpRequest& request, nlohmann::json& data);
    static void move(QvcpRequest& request, nlohmann::json& data);
    static void copy(QvcpRequest& request, nlohmann::json& data);

    static void download(QvcpRequest& request, nlohmann::json& data);
    static void stream(QvcpRequest& request, nlohmann::json& data);
    static void upload(QvcpRequest& request, nlohmann::json& data);
};
