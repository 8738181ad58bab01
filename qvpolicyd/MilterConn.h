#pragma once

#include "Conn.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

class QVPolicyD;

// One connection of postfix's cleanup on the milter socket
// (non_smtpd_milters): counts each mail submitted on this host toward the
// limit of the login that submitted it, one per recipient.
//
// The submitter is the owner of the maildrop file, which only postdrop
// writes, as the user who ran it: pickup puts it into the message's first
// header ("Received: by <host> (Postfix, from userid N)"), which postfix
// never shows a milter, so the shipped header_checks rule copies it into
// "X-Qv-Submitter: uid N id Q", which postfix shows first. Only the first
// header the milter sees counts: a user's own copies come after it. Q, the
// queue id pickup's header names, must be the mail's own (macro "i"): where
// the rule is missing her own first header would be read, and she cannot
// know her mail's queue id before she submits it. The envelope sender is
// the user's to choose (sendmail -f) and tells nothing. A mail without that
// header first (no rule, a re-queued mail, qmqpd) has no known submitter:
// while any local login has limits it is held, else taken.
//
// Each distinct recipient counts once. At the end of each mail: under the
// limit with room for all its recipients, counted and taken (a login now
// at her limit goes into local_submit_map first); already at the limit,
// more recipients than the room left, or under limits while the database
// is away, put on hold (quarantine), never
// refused, so nothing is lost.
//
// Packets are read as they come; one larger than the socket's buffer is
// judged by its command alone and the rest skipped, so no size of a
// recipient or header can end the connection.
//
// Threads: the worker's loop thread, like Conn.
class MilterConn : public Conn {
public:
    MilterConn(Socket&& socket, FinishCb finish, QVPolicyD* owner, const ConnLimits& limits = ConnLimits{});
    ~MilterConn() override;

    size_t onData(const uint8_t* data, size_t length, bool bufferFull) override;
    void onClosed() override;

    static constexpr const char* SUBMITTER_HEADER = "X-Qv-Submitter";
    // The uid in that header's value ("uid <n> id <queue id>"), with the
    // queue id into id; -1 when it is not one.
    static int64_t submitterUid(const std::string& value, std::string* id = nullptr);
    // Larger packets are refused (postfix's own limit is far below).
    static constexpr uint32_t MAX_PACKET = 1u << 24;

protected:
    bool idle() const override { return _skip == 0 && !_partial; }

private:
    // One whole packet (data cut to nothing when it was too large to keep).
    void handle(char cmd, const uint8_t* data, size_t length, bool cut);
    void reply(char code, const std::string& data = std::string());
    void endOfMessage();
    // Puts the mail on hold (quarantine), logged with its reason.
    void hold(const std::string& queueId, const std::string& reason);
    void reset();

    QVPolicyD* _owner;
    uint32_t _protocol = 0;
    size_t _skip = 0;
    bool _partial = false;
    bool _quit = false;
    // The mail under way.
    bool _firstHeader = true;
    int64_t _uid = -1;
    std::string _headerId;
    std::string _queueId;
    int64_t _recipients = 0;
    // Hashes of the recipients seen (ASCII case folded), to count each once
    // as postfix delivers once (its own duplicate_filter_limit).
    static constexpr size_t DUPLICATE_LIMIT = 1000;
    std::unordered_set<size_t> _seen;
};
