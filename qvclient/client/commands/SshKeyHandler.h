#pragma once

#include "common/process/CustomerFile.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// The SSH key commands: list, add, edit and remove the panel's entries in a
// customer's .ssh/authorized_keys. Stateless; the handlers run queued on
// job-queue worker threads, several at a time, and answer on the request's
// own connection with {"success", "data" | "detail", "httpStatus"?}.
//
// The home path is walked with the customer's identity, and no link on it is
// followed that another account than root can change; .ssh and the key file
// are reached from the home's descriptor without following any link. What
// the customer cannot reach that way answers like a home without a key file
// (list, edit, del) or fails the add. Files are opened, created and renamed
// with the customer's identity (a UserSwitchLock held only around those
// calls). The agent's changes of one account's key file are ordered by a
// lock per account that only the agent holds: a lock the customer takes on
// her own file is never waited for. An add writes the whole new file beside
// the old one and renames it over it, as edit and del do.
//
// "user" must be a customer account (CustomerAccount): any other is
// refused before anything is reached, with the refusal's text as "detail"
// (and 403 but for the list).
//
// The key file is opened as a regular file only (no final symbolic link,
// never blocking on a FIFO or a device); a rewrite takes at most maxFileSize
// bytes, and any other file is answered like a file that does not open. A
// listing answers at most 5000 entries holding at most 65536 options and
// patterns from the first 1 MiB of the file: a file past one of them (only
// a hand-made one) answers the entries before it with "truncated": true.
// An add or edit after which the listing would not answer every entry is
// refused with 400 "Failed to add (edit) key in authorized_keys file: the
// key list would hold more than ..."; a removal never is. An added key
// starts on a line of its own.
class SshKeyHandler {
public:
    static void addRoutes(QvcpRouter& server, off_t maxFileSize = CustomerFile::defaultMaxSize);

    static void list(QvcpRequest& request, nlohmann::json& data);
    static void add(QvcpRequest& request, nlohmann::json& data);
    static void edit(QvcpRequest& request, nlohmann::json& data);
    static void remove(QvcpRequest& request, nlohmann::json& data);
    // The same with a bound of the key file's size other than the default.
    static void list(QvcpRequest& request, nlohmann::json& data, off_t maxFileSize);
    static void add(QvcpRequest& request, nlohmann::json& data, off_t maxFileSize);
    static void edit(QvcpRequest& request, nlohmann::json& data, off_t maxFileSize);
    static void remove(QvcpRequest& request, nlohmann::json& data, off_t maxFileSize);
};
