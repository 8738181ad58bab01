// The parsers of outside text: URL decoding, shell-like splitting, host:port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Util/StringUtil.h"

// Checks each parser by properties that hold for any input, such as output no longer than the
// text, so no expected results are needed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);

    auto decoded = StringUtil::urlDecode(in);
    // Decoding can only shrink: "%41" is three characters and becomes one.
    if (decoded.size() > in.size()) abort();
    if (StringUtil::urlDecode(StringUtil::urlEncode(in, "")) != in) abort();

    size_t total = 0;
    // Separators and quotes drop out of the words, so their sum cannot pass the input's length.
    for (const auto& word : StringUtil::splitQuoted(in)) total += word.size();
    if (total > in.size()) abort();

    auto [addr, port] = StringUtil::addrParseIpPort(in);
    if (addr.size() + port.size() > in.size()) abort();

    // The container forms must agree.
    auto l = StringUtil::split(in, ",; ", true, true);
    auto v = StringUtil::split<std::vector<std::string>>(in, ",; ", true, true);
    if (l.size() != v.size()) abort();
    return 0;
}
