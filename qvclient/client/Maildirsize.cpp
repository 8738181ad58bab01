#include "client/Maildirsize.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <fstream>
#include <vector>

bool readMaildirsize(const std::string& path, int64_t& bytes, int64_t& messages) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    // The quota definition line; an empty file has none.
    if (!std::getline(in, line)) return false;
    int64_t size = 0;
    int64_t count = 0;
    while (std::getline(in, line)) {
        // Only spaces separate; a tab stays inside its field, so such a line
        // has the wrong number of fields and is skipped.
        auto fields = StringUtil::split<std::vector<std::string>>(line, " ", true, false);
        if (fields.size() != 2) continue;
        size += std::stoll(fields[0]);
        count += std::stoll(fields[1]);
    }
    bytes = size;
    messages = count;
    return true;
}

bool isSinglePathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

nlohmann::json collectMailQuota(const nlohmann::json& payload, const std::string& root) {
    if (!payload.is_array())
        QV_LOG(Log::WARNING, Log::Category::Default, "mailquota.request without array payload");
    auto report = nlohmann::json::array();
    if (payload.is_null()) return report;
    // An object is taken as the list of its values; a scalar is its own only
    // entry and fails below as not being an object.
    for (const auto& entry : payload) {
        const auto& contract = entry.at("contract").get_ref<const std::string&>();
        const auto& folder = entry.at("folder").get_ref<const std::string&>();
        if (!isSinglePathComponent(contract) || !isSinglePathComponent(folder)) {
            QV_LOG(Log::ERR, Log::Category::Default, "mailquota.request: refusing contract '%s' folder '%s'",
                   contract.c_str(), folder.c_str());
            continue;
        }
        int64_t bytes = 0;
        int64_t messages = 0;
        if (!readMaildirsize(root + "/" + contract + "/" + folder + "/maildirsize", bytes, messages)) continue;
        report.push_back({{"contract", contract}, {"folder", folder}, {"size", bytes}, {"count", messages}});
    }
    return report;
}
