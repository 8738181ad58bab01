#include "ZonePush.h"

#include "DnsAnswer.h"
#include "DnsTransport.h"
#include "Util/Log.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

const char* const ZonePush::Algos::HMAC_MD5 = "HMAC-MD5.SIG-ALG.REG.INT";

// The name server and how long to wait for it.
struct ZonePush::Resolver {
    DnsTransport::Settings settings;
};

namespace {

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RrFree {
    void operator()(ldns_rr* p) const { ldns_rr_free(p); }
};
struct RrListFree {
    void operator()(ldns_rr_list* p) const { ldns_rr_list_deep_free(p); }
};
struct RdfFree {
    void operator()(ldns_rdf* p) const { ldns_rdf_deep_free(p); }
};
struct CharFree {
    void operator()(char* p) const { free(p); }
};
struct BytesFree {
    void operator()(uint8_t* p) const { free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;
using RrListPtr = std::unique_ptr<ldns_rr_list, RrListFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

constexpr size_t kBufferStep = 2048;
constexpr size_t kMaxMessage = 65535;
constexpr size_t kMaxKeyText = 1024;
constexpr uint16_t kFudge = 300;
constexpr size_t kMaxTxtString = 255;

// Thrown where the update could not be sent or its answer not trusted;
// becomes "DNS update failed (...)".
struct UpdateFailure {
    int result;
    std::string detail;
};

std::string encodeFailed(int code) {
    return "res_nmkupdate() failed (error " + std::to_string(code) + ")";
}

std::string statusDetail(ldns_status status) {
    return std::string(": ") + ldns_get_errorstr_by_id(status) + " (" + std::to_string(int(status)) + ")";
}

std::string errnoDetail(int err) {
    return std::string(": ") + std::strerror(err) + " (errno: " + std::to_string(err) + ")";
}

uint16_t randomId() {
    // The id is part of what keeps forged answers out.
    std::random_device rd;
    return static_cast<uint16_t>(rd());
}

std::vector<uint8_t> toWire(const ldns_pkt* pkt, bool& ok) {
    uint8_t* raw = nullptr;
    size_t size = 0;
    ok = ldns_pkt2wire(&raw, pkt, &size) == LDNS_STATUS_OK && raw;
    std::unique_ptr<uint8_t, BytesFree> owned(raw);
    if (!ok) return {};
    return std::vector<uint8_t>(raw, raw + size);
}

std::string base64(const std::string& bytes) {
    if (bytes.empty()) return std::string();
    RdfPtr rdf(ldns_rdf_new_frm_data(LDNS_RDF_TYPE_B64, bytes.size(), bytes.data()));
    if (!rdf) return std::string();
    std::unique_ptr<char, CharFree> text(ldns_rdf2str(rdf.get()));
    return text ? std::string(text.get()) : std::string();
}

// Splits TXT presentation text into its character-strings. A string longer
// than one may be is carried on in the next one, so long texts (DKIM keys)
// need no splitting by the caller. False on an unterminated quote or a bad
// escape.
bool txtStrings(const std::string& text, std::vector<std::string>& out) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        bool quoted = text[i] == '"';
        if (quoted) ++i;
        std::string s;
        bool closed = !quoted;
        while (i < n) {
            char c = text[i];
            if (quoted && c == '"') {
                closed = true;
                ++i;
                break;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                if (i + 1 >= n) return false;
                if (isdigit(static_cast<unsigned char>(text[i + 1]))) {
                    if (i + 3 >= n) return false;
                    if (!isdigit(static_cast<unsigned char>(text[i + 2])) ||
                        !isdigit(static_cast<unsigned char>(text[i + 3])))
                        return false;
                    int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
                    if (v > 255) return false;
                    s.push_back(static_cast<char>(v));
                    i += 4;
                } else {
                    s.push_back(text[i + 1]);
                    i += 2;
                }
                continue;
            }
            s.push_back(c);
            ++i;
        }
        if (!closed) return false;
        if (s.empty()) out.emplace_back();
        for (size_t pos = 0; pos < s.size(); pos += kMaxTxtString)
            out.push_back(s.substr(pos, kMaxTxtString));
    }
    return !out.empty();
}

bool pushTxtData(ldns_rr* rr, const std::string& data) {
    std::vector<std::string> strings;
    if (!txtStrings(data, strings)) return false;
    for (auto& s : strings) {
        std::string field(1, static_cast<char>(s.size()));
        field += s;
        ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, field.size(), field.data());
        if (!rdf || !ldns_rr_push_rdf(rr, rdf)) {
            ldns_rdf_deep_free(rdf);
            return false;
        }
    }
    return true;
}

// Whether the record reader would take the text as it stands. It drops
// what follows a ';' outside quotes as a comment and closes an open quote at
// the end, both without a word; such texts are refused. The comment is
// looked for both with proper escapes and with only the preceding character
// looked at, so no reading of the text can hide one.
bool readsWhole(const std::string& text) {
    for (bool naive : {false, true}) {
        bool quoted = false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool escaped = naive && i > 0 && text[i - 1] == '\\';
            if (!naive && c == '\\') {
                if (++i == text.size()) return false;
                continue;
            }
            if (c == '"' && !escaped) quoted = !quoted;
            if (c == ';' && !quoted && !escaped) return false;
        }
        if (quoted && !naive) return false;
    }
    return true;
}

// The widths of a type's leading integer fields, in their order.
std::vector<unsigned> integerFields(rrTypes type) {
    switch (type) {
        case rrTypes::MX:
            return {16};  // preference
        case rrTypes::SRV:
            return {16, 16, 16};  // priority, weight, port
        case rrTypes::CAA:
            return {8};  // flags
        case rrTypes::SSHFP:
            return {8, 8};  // algorithm, fingerprint type
        case rrTypes::DNSKEY:
            return {16, 8, 8};  // flags, protocol, algorithm
        case rrTypes::TLSA:
            return {8, 8, 8};  // usage, selector, matching type
        case rrTypes::NSEC3PARAM:
            return {8, 8, 16};  // hash algorithm, flags, iterations
        default:
            return {};
    }
}

// Whether each integer field of the record text fits its width. The record
// reader wraps a number that does not (MX 70000 would become 4464, a CAA
// flag of -1 the critical 255) where the name server's own tools refuse it.
// A field written as a word (an algorithm's mnemonic) is left to the reader.
bool integersFit(rrTypes type, const std::string& data) {
    size_t i = 0;
    for (unsigned bits : integerFields(type)) {
        while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) ++i;
        const size_t start = i;
        while (i < data.size() && data[i] != ' ' && data[i] != '\t') ++i;
        const std::string field = data.substr(start, i - start);
        if (field.empty()) return true;  // too few fields: the reader refuses
        if (isalpha(static_cast<unsigned char>(field[0]))) continue;
        if (field.find_first_not_of("0123456789") != std::string::npos) return false;
        const size_t digits = field.find_first_not_of('0');
        if (digits != std::string::npos &&
            (field.size() - digits > 5 || std::stoul(field.substr(digits)) >= (1ul << bits)))
            return false;
    }
    return true;
}

// The record reader takes a CAA value only in quotes, while a bare value is
// as valid; such a one is put in quotes, its escapes kept.
std::string caaText(const std::string& data) {
    std::vector<std::pair<size_t, size_t>> tokens;
    size_t i = 0;
    while (i < data.size()) {
        if (data[i] == ' ' || data[i] == '\t') {
            ++i;
            continue;
        }
        const size_t start = i;
        const bool quoted = data[i] == '"';
        if (quoted) ++i;
        while (i < data.size()) {
            const char c = data[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            i += c == '\\' ? 2 : 1;
            if (quoted && c == '"') break;
        }
        i = std::min(i, data.size());
        tokens.emplace_back(start, i - start);
    }
    if (tokens.size() != 3 || data[tokens[2].first] == '"') return data;
    std::string value;
    const std::string bare = data.substr(tokens[2].first, tokens[2].second);
    for (size_t k = 0; k < bare.size(); ++k) {
        if (bare[k] == '\\' && k + 1 < bare.size()) {
            value += bare.substr(k, 2);
            ++k;
        } else {
            if (bare[k] == '"') value += '\\';
            value += bare[k];
        }
    }
    return data.substr(0, tokens[2].first) + '"' + value + '"';
}

// One update-section record; null when it cannot be encoded. On the wire the
// operation is the class: IN adds, NONE deletes one record, ANY a record set.
ldns_rr* updateRecord(const std::string& owner, const ZonePush::Record& rec) {
    if (rec.data.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return nullptr;
    auto type = static_cast<ldns_rr_type>(rec.type);
    ldns_rr_class cls =
        rec.operation ? LDNS_RR_CLASS_IN : (rec.data.empty() ? LDNS_RR_CLASS_ANY : LDNS_RR_CLASS_NONE);
    // The owner is parsed on its own, so no host text can change the record.
    RdfPtr name(ldns_dname_new_frm_str(owner.c_str()));
    if (!name) return nullptr;
    RrPtr rr;
    if (rec.data.empty() || rec.type == rrTypes::TXT) {
        rr.reset(ldns_rr_new());
        if (!rr) return nullptr;
        ldns_rr_set_type(rr.get(), type);
        if (!rec.data.empty() && !pushTxtData(rr.get(), rec.data)) return nullptr;
    } else {
        if (!readsWhole(rec.data) || !integersFit(rec.type, rec.data)) return nullptr;
        const std::string data = rec.type == rrTypes::CAA ? caaText(rec.data) : rec.data;
        std::string line = ". 0 IN " + ZonePush::type2Name(uint32_t(rec.type)) + " " + data;
        ldns_rr* parsed = nullptr;
        if (ldns_rr_new_frm_str(&parsed, line.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK || !parsed)
            return nullptr;
        rr.reset(parsed);
        if (ldns_rr_get_type(parsed) != type) return nullptr;
    }
    RdfPtr placeholder(ldns_rr_owner(rr.get()));
    ldns_rr_set_owner(rr.get(), name.release());
    ldns_rr_set_class(rr.get(), cls);
    ldns_rr_set_ttl(rr.get(), rec.operation ? rec.ttl : 0);
    return rr.release();
}

// The update message: zone section "zone. IN SOA", then one record per
// change. Throws where a change cannot be encoded.
PktPtr updatePacket(const std::string& zoneName, const std::string& ownerName,
                    const std::vector<ZonePush::Record>& records) {
    RrListPtr updates(ldns_rr_list_new());
    for (const ZonePush::Record& rec : records) {
        ldns_rr* rr = updateRecord(ownerName, rec);
        if (!rr) throw std::runtime_error(encodeFailed(-1));
        ldns_rr_list_push_rr(updates.get(), rr);
    }
    ldns_rdf* zoneRdf = ldns_dname_new_frm_str(zoneName.c_str());
    if (!zoneRdf) throw std::runtime_error(encodeFailed(-1));
    PktPtr pkt(ldns_update_pkt_new(zoneRdf, LDNS_RR_CLASS_IN, nullptr, updates.get(), nullptr));
    if (!pkt) throw std::runtime_error(encodeFailed(-1));
    ldns_pkt_set_id(pkt.get(), randomId());
    return pkt;
}

std::vector<uint8_t> unsignedMessage(const ldns_pkt* pkt) {
    bool ok = false;
    std::vector<uint8_t> wire = toWire(pkt, ok);
    if (!ok) throw std::runtime_error(encodeFailed(-1));
    if (wire.size() > kMaxMessage) throw std::runtime_error(encodeFailed(-2));
    return wire;
}

// The TSIG algorithms ldns can sign with. ldns leaks its half-built record
// when asked for another one, so those are refused here first.
bool knownAlgorithm(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    for (const char* known : {"hmac-md5.sig-alg.reg.int", "hmac-sha1", "hmac-sha224", "hmac-sha256",
                              "hmac-sha384", "hmac-sha512"})
        if (name == known) return true;
    return false;
}

uint64_t readBig(const ldns_rdf* rdf, size_t size) {
    if (!rdf || ldns_rdf_size(rdf) != size) return UINT64_MAX;
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | ldns_rdf_data(rdf)[i];
    return v;
}

// Whether the answer is signed with our key and fits the request's MAC and
// the current time. Throws UpdateFailure when not.
void verifyAnswer(ldns_pkt* answer, const std::vector<uint8_t>& wire, const std::string& keyName,
                  const std::string& algorithm, const std::string& key, const ldns_rdf* requestMac) {
    const ldns_rr* tsig = ldns_pkt_tsig(answer);
    if (!tsig || ldns_rr_rd_count(tsig) < 7)
        throw UpdateFailure{-1, ": the answer carries no TSIG signature"};
    RdfPtr wantKey(ldns_dname_new_frm_str(keyName.c_str()));
    RdfPtr wantAlgo(ldns_dname_new_frm_str(algorithm.c_str()));
    if (!wantKey || !wantAlgo || ldns_dname_compare(ldns_rr_owner(tsig), wantKey.get()) != 0 ||
        ldns_dname_compare(ldns_rr_rdf(tsig, 0), wantAlgo.get()) != 0)
        throw UpdateFailure{-1, ": the answer is signed with another key"};
    if (!ldns_pkt_tsig_verify(answer, wire.data(), wire.size(), keyName.c_str(), key.c_str(), requestMac))
        throw UpdateFailure{-1, statusDetail(LDNS_STATUS_CRYPTO_TSIG_BOGUS)};
    if (readBig(ldns_rr_rdf(tsig, 5), 2) != 0)
        throw UpdateFailure{-1, statusDetail(LDNS_STATUS_CRYPTO_TSIG_BOGUS)};
    uint64_t signedAt = readBig(ldns_rr_rdf(tsig, 1), 6);
    uint64_t fudge = readBig(ldns_rr_rdf(tsig, 2), 2);
    auto now = static_cast<uint64_t>(std::time(nullptr));
    uint64_t skew = signedAt > now ? signedAt - now : now - signedAt;
    if (signedAt == UINT64_MAX || fudge == UINT64_MAX || skew > fudge)
        throw UpdateFailure{-1, ": the answer's TSIG time is outside its fudge"};
}

}  // namespace

ZonePush::ZonePush(std::string zone, std::string host)
    : _zone(std::move(zone)), _host(std::move(host)), _resolver(std::make_unique<Resolver>()) {
    _zoneName = _zone + ".";
    _ownerName = _host.empty() ? _zoneName : _host + "." + _zone + ".";

    // Time-out and tries from the system's resolver settings; a missing or
    // broken resolv.conf leaves the defaults.
    ldns_resolver* sys = nullptr;
    if (ldns_resolver_new_frm_file(&sys, nullptr) == LDNS_STATUS_OK && sys) {
        timeval tv = ldns_resolver_timeout(sys);
        long ms = tv.tv_sec * 1000L + tv.tv_usec / 1000;
        if (ms > 0 && ms <= 30000) _resolver->settings.timeoutMs = static_cast<int>(ms);
        int tries = ldns_resolver_retry(sys);
        _resolver->settings.attempts = tries < 1 ? 1 : (tries > 5 ? 5 : tries);
        ldns_resolver_deep_free(sys);
    }
    sockaddr_in& server = _resolver->settings.server;
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

ZonePush::~ZonePush() = default;

void ZonePush::setServer(const sockaddr_in& server) {
    _resolver->settings.server = server;
}

void ZonePush::addRR(rrTypes type, uint32_t ttl, const std::string& data) {
    _pending.push_back(Record{1, type, ttl, data});
}

void ZonePush::delRR(rrTypes type, const std::string& data) {
    _pending.push_back(Record{0, type, 0, data});
}

std::string ZonePush::type2Name(uint32_t type) {
    if (type >= 65536) return "BADTYPE" + std::to_string(static_cast<int32_t>(type));
    std::unique_ptr<char, CharFree> name(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
    if (!name) return "TYPE" + std::to_string(type);
    return name.get();
}

void ZonePush::send(const std::string& algorithm, const std::string& keyName, const std::string& secret) {
    if (_pending.empty()) throw std::runtime_error("At least one record must be updated!");
    sendUpdate(std::vector<Record>(_pending.begin(), _pending.end()), algorithm, keyName, secret);
    _pending.clear();
}

std::vector<uint8_t> ZonePush::encode() const {
    PktPtr pkt = updatePacket(_zoneName, _ownerName, std::vector<Record>(_pending.begin(), _pending.end()));
    return unsignedMessage(pkt.get());
}

void ZonePush::remove(const std::string& algorithm, const std::string& keyName, const std::string& secret) {
    sendUpdate({Record{0, rrTypes::ANY, 0, std::string()}}, algorithm, keyName, secret);
}

void ZonePush::sendUpdate(const std::vector<Record>& records, const std::string& algorithm,
                          const std::string& keyName, const std::string& secret) {
    PktPtr pkt = updatePacket(_zoneName, _ownerName, records);
    std::vector<uint8_t> unsignedWire = unsignedMessage(pkt.get());
    // The message is sized in steps of 2048 bytes, as the agent's operators
    // know it from its log.
    size_t bufferSize = kBufferStep;
    while (unsignedWire.size() > bufferSize) {
        QV_LOG(Log::INFO, Log::Category::Default, "DNS Update buffer to small -> resizing and trying again!");
        bufferSize += kBufferStep;
    }

    if (keyName.size() > kMaxKeyText) throw std::runtime_error("Key data to long!");
    if (algorithm.size() > kMaxKeyText) throw std::runtime_error("Key Algo to long!");

    bool ok = false;
    try {
        if (!knownAlgorithm(algorithm))
            throw UpdateFailure{-1, statusDetail(LDNS_STATUS_CRYPTO_UNKNOWN_ALGO)};
        const std::string key = base64(secret);
        ldns_status st =
            ldns_pkt_tsig_sign(pkt.get(), keyName.c_str(), key.c_str(), kFudge, algorithm.c_str(), nullptr);
        if (st != LDNS_STATUS_OK) throw UpdateFailure{-1, statusDetail(st)};
        std::vector<uint8_t> wire = toWire(pkt.get(), ok);
        if (!ok) throw UpdateFailure{-1, statusDetail(LDNS_STATUS_CRYPTO_TSIG_ERR)};
        while (wire.size() > bufferSize) {
            QV_LOG(Log::INFO, Log::Category::Default,
                   "DNS Update buffer to small for TSIG -> resizing and trying again!");
            bufferSize += kBufferStep;
        }
        if (wire.size() > kMaxMessage) throw UpdateFailure{-11, std::string()};

        std::vector<uint8_t> answerWire;
        try {
            answerWire = DnsTransport::exchange(_resolver->settings, wire);
        } catch (const std::system_error& e) {
            throw UpdateFailure{-1, errnoDetail(e.code().value())};
        }

        unsigned rcode = DnsAnswer::rcode(answerWire.data(), answerWire.size());
        if (rcode != 0)
            throw std::runtime_error("res_nsendsigned() query returned an error: " +
                                     DnsAnswer::rcodeName(rcode));
        ldns_pkt* parsed = nullptr;
        if (ldns_wire2pkt(&parsed, answerWire.data(), answerWire.size()) != LDNS_STATUS_OK || !parsed)
            throw std::runtime_error("Error while parsing nameserver answer!");
        PktPtr answer(parsed);
        const ldns_rr* requestTsig = ldns_pkt_tsig(pkt.get());
        verifyAnswer(answer.get(), answerWire, keyName, algorithm, key,
                     requestTsig ? ldns_rr_rdf(requestTsig, 3) : nullptr);
    } catch (const UpdateFailure& f) {
        throw std::runtime_error("DNS update failed (" + std::to_string(f.result) + ")" + f.detail);
    }
}

std::vector<ZonePush::Record> ZonePush::query(rrTypes type, const std::string& name) {
    switch (type) {
        case rrTypes::A:
        case rrTypes::NS:
        case rrTypes::TXT:
        case rrTypes::AAAA:
        case rrTypes::ANY:
            break;
        default:
            throw std::runtime_error("Only NS,A,AAAA,TXT are implemented for querying!");
    }
    std::vector<uint8_t> answer = runQuery(type, name);
    return DnsAnswer::records(answer.data(), answer.size());
}

std::vector<uint8_t> ZonePush::runQuery(rrTypes type, const std::string& name) {
    ldns_rdf* owner = ldns_dname_new_frm_str(_ownerName.c_str());
    if (!owner) throw std::runtime_error("res_nmkquery failed");
    PktPtr pkt(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
    if (!pkt) throw std::runtime_error("res_nmkquery failed");
    ldns_pkt_set_id(pkt.get(), randomId());
    bool ok = false;
    std::vector<uint8_t> wire = toWire(pkt.get(), ok);
    if (!ok) throw std::runtime_error("res_nmkquery failed");

    std::vector<uint8_t> answer;
    try {
        answer = DnsTransport::exchange(_resolver->settings, wire);
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("res_nsend() failed: ") + std::strerror(e.code().value()));
    }
    unsigned rcode = DnsAnswer::rcode(answer.data(), answer.size());
    if (rcode != 0 && rcode != 3) {
        std::string mnemonic = DnsAnswer::rcodeName(rcode);
        QV_LOG(Log::DEBUG, Log::Category::Default, "DNS query for '%s' failed: %s", name.c_str(),
               mnemonic.c_str());
        throw std::runtime_error("res_nsend() query returned an error: " + mnemonic);
    }
    return answer;
}
