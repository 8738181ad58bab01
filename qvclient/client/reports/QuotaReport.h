#pragma once

#include "client/reports/DiskQuota.h"

#include <nlohmann/json_fwd.hpp>

// Carries out a "quota.request" payload and returns the "quota.report"
// array. Each entry {"group", "path", "quota"} sets the group's hard block
// limit on the path's file system to "quota" KiB (absent or negative: no
// limit) when it differs from the current one, and adds {"group", "kb_used",
// "n_used"} with the usage read before the write. An entry whose quota work
// fails is logged ("Quota operation for <group> at <path> failed: <why>") and
// left out. A payload that is not an array is logged at WARNING: null yields
// nothing, an object counts as the list of its values, any other value as a
// single entry. A missing or non-string "group" or "path", or a non-numeric
// "quota", throws the JSON library's error and nothing is reported. Safe from
// any thread.
nlohmann::json collectQuotaReport(const nlohmann::json& payload,
                                  const DiskQuota::System& system = DiskQuota::System::host());

// Sends the report as "quota.report" (no task id) over the server link, held
// while the link is down; an empty report is not sent. Throws
// std::runtime_error when there is no server link. Any thread.
void sendQuotaReport(const nlohmann::json& report);
