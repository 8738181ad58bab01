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
// Files are opened, created and renamed with the customer's identity (a
// UserSwitchLock held only around those calls); concurrent commands on one
// key file are ordered by exclusive file locks, waited for at most a bounded
// time and never while the user switch is held.
//
// The key file is opened as a regular file only (no final symbolic link,
// never blocking on a FIFO or a device) and of at most maxFileSize bytes; any
// other is answered like a file that does not open. An appended key starts
// on a line of its own.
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
