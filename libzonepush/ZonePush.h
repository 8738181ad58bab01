#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

// DNS record type numbers.
enum class rrTypes : uint16_t {
    A = 1,
    NS = 2,
    CNAME = 5,
    PTR = 12,
    MX = 15,
    TXT = 16,
    AAAA = 28,
    SRV = 33,
    SSHFP = 44,
    DNSKEY = 48,
    NSEC3PARAM = 51,
    TLSA = 52,
    ANY = 255,
    CAA = 257,
};

// Changes and reads the records of one owner name (host.zone.) of one zone on
// an authoritative name server: queued changes go out together as one
// TSIG-signed DNS UPDATE, whose answer must carry a valid signature.
//
// Everything runs synchronously on the calling thread. An object has no
// locks: one thread at a time may use it, and that thread destroys it (the
// agent makes one per request on a job-queue worker). Different objects may
// be used on different threads at once.
//
// Log lines go through the host program's Log (libqvbase), which this
// library expects to be loaded already and does not link itself.
class ZonePush {
public:
    struct Algos {
        static const char* const HMAC_MD5;  // "HMAC-MD5.SIG-ALG.REG.INT"
    };

    // A queued change, or one record of a query answer.
    struct Record {
        int operation;  // 1 add, 0 delete (always 0 in query answers)
        rrTypes type;
        uint32_t ttl;      // 0 for deletions
        std::string data;  // presentation form; empty: every record of the type
    };

    // Zone and host without a final dot; an empty host means the zone apex.
    // The name server starts as 127.0.0.1 port 53.
    ZonePush(std::string zone, std::string host);
    ~ZonePush();
    ZonePush(const ZonePush&) = delete;
    ZonePush& operator=(const ZonePush&) = delete;

    // Replaces the one name server.
    void setServer(const sockaddr_in& server);

    void addRR(rrTypes type, uint32_t ttl, const std::string& data);
    // Empty data deletes the whole record set of the type, else that record.
    void delRR(rrTypes type, const std::string& data);

    // Mnemonic of a type; "TYPEn" for unnamed types, "BADTYPEn" from 65536 on.
    static std::string type2Name(uint32_t type);

    // Sends every queued change in one signed update; the queue is emptied
    // only when the server answers NOERROR with a valid signature. Throws
    // std::runtime_error otherwise, leaving the queue for a later try.
    // secret: the raw key bytes.
    void send(const std::string& algorithm, const std::string& keyName, const std::string& secret);
    // The unsigned update message of the queued changes as send builds it,
    // without sending it. Throws std::runtime_error like send where a change
    // cannot be encoded.
    std::vector<uint8_t> encode() const;
    // One signed update that deletes every record of the owner name; the
    // queue is left alone. Throws like send.
    void remove(const std::string& algorithm, const std::string& keyName, const std::string& secret);

    // The A, AAAA, NS and TXT records of the owner name for type (A, NS, TXT,
    // AAAA or ANY), in answer order; empty for NXDOMAIN. name only labels the
    // debug line of a failed query. Throws std::runtime_error.
    std::vector<Record> query(rrTypes type, const std::string& name);

    const std::string& zoneName() const { return _zoneName; }
    const std::string& ownerName() const { return _ownerName; }
    const std::list<Record>& pending() const { return _pending; }

private:
    struct Resolver;

    void sendUpdate(const std::vector<Record>& records, const std::string& algorithm,
                    const std::string& keyName, const std::string& secret);
    std::vector<uint8_t> runQuery(rrTypes type, const std::string& name);

    std::string _zone;
    std::string _host;
    std::string _zoneName;
    std::string _ownerName;
    std::list<Record> _pending;
    std::unique_ptr<Resolver> _resolver;
};
