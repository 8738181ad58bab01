// The record members of a subdomain update, as the panel sends them: queuing
// them must give changes or a JSON error, never crash; encoding the changes
// must give an update message with one record per change or refuse it; and
// every TXT text must read back whole from its quoted pieces of at most 255
// characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Socket/Qvcp/Qvcp.h"
#include "ZonePush.h"
#include "client/commands/DnsZoneHandler.h"

namespace {

void checkTxt(const std::string& text) {
    const std::string quoted = DnsZoneHandler::txtText(text);
    std::string back;
    size_t i = 0;
    while (i < quoted.size()) {
        if (quoted[i] == ' ' && !back.empty()) ++i;
        if (i >= quoted.size() || quoted[i] != '"') abort();
        const size_t start = ++i;
        while (i < quoted.size() && quoted[i] != '"') {
            if (quoted[i] == '\\') ++i;
            if (i >= quoted.size()) abort();
            back += quoted[i++];
        }
        if (i >= quoted.size() || i - start > 255) abort();
        ++i;
    }
    if (back != text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkTxt(input);
    nlohmann::json records = nlohmann::json::parse(input, nullptr, false);
    if (!records.is_object()) return 0;
    records.erase("ns");  // asks a name server first
    ZonePush update("zp.test", "www");
    try {
        DnsZoneHandler::queueChanges(update, 3600, records);
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const Qvcp::exception&) {  // a number out of range
        return 0;
    }
    std::vector<uint8_t> message;
    try {
        message = update.encode();
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Header: opcode UPDATE (5); the update section's count in bytes 8 and 9.
    if (message.size() < 12 || ((message[2] >> 3) & 0xf) != 5) abort();
    if (size_t(message[8] << 8 | message[9]) != update.pending().size()) abort();
    return 0;
}
