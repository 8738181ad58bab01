// Response header lines as a server may send them: parsing must either accept
// a line or refuse it with one of its documented errors, never crash, and the
// Link lookup must work on whatever was stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Util/HttpResult.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    HttpResult result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        try {
            if (result.readHeaderLine(line.data(), 1, line.size()) != line.size()) abort();
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        } catch (const std::runtime_error&) {
        }
        start = end;
    }
    for (const auto& [url, params] : HttpResult::parseLinks(text)) {
        for (const auto& [name, value] : params)
            if (result.findLinkByParam(name, value).size() > text.size() + result.getHeader("link").size())
                abort();
    }
    result.findLinkByParam("rel", "next");
    return 0;
}
