#pragma once

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// Mailbox commands (the SMTP side, then the POP/IMAP side) and the mail
// quota report. Stateless; the handlers run queued, each on a job-queue
// worker thread with that worker's Lua state.
class MailHandler {
public:
    static void addRoutes(QvcpRouter& server);

    static void addMailbox(QvcpRequest& request, nlohmann::json& data);
    static void editMailbox(QvcpRequest& request, nlohmann::json& data);
    static void deleteMailbox(QvcpRequest& request, nlohmann::json& data);
    static void editlock(QvcpRequest& request, nlohmann::json& data);
    // Sends nothing; the outcome is only logged.
    static void updateDomain(QvcpRequest& request, nlohmann::json& data);
    // Answers with a "mailquota.report" packet, not sent when it is empty.
    static void mailQuotaRequest(QvcpRequest& request, nlohmann::json& data);
};
