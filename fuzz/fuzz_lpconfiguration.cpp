// Reads arbitrary bytes as a log parser configuration file.
#include "FuzzFile.h"
#include "LPConfiguration.h"
#include "Util/RegEx.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile file("fuzz_lpconfiguration", data, size);
    if (file.path().empty()) return 0;
    try {
        LPConfiguration cfg = readConfiguration(file.path());
        if (!(cfg.rotationGrace() >= 0 && cfg.rotationGrace() <= LPConfiguration::maxRotationGrace)) abort();
        for (const auto& block : cfg.logfiles()) {
            for (const auto& action : block.actions) {
                // Every accepted action has compiled code and flags without gaps.
                if (!action.regex) abort();
                bool ended = false;
                for (auto flag : action.flags) {
                    if (flag == LPConfiguration::MatchFlag::NONE)
                        ended = true;
                    else if (ended)
                        abort();
                }
            }
        }
    } catch (const std::runtime_error&) {
        // Every refusal is a runtime error with its line number.
    }
    // The process-wide pattern cache would otherwise keep every pattern seen.
    RegEx::cleanup();
    return 0;
}
