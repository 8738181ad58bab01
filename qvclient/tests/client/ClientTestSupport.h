#pragma once

#include "Util/Configuration.h"
#include "client/ClientMain.h"
#include "support/TestSupport.h"

#include <string>

namespace clienttest {

// Loads an agent configuration made of the required keys, a pid and log file
// in dir, and the extra lines; false (and the loader's error) when it fails.
inline bool loadConfig(const qvtest::TempDir& dir, const std::string& extra = "") {
    const std::string text =
        "host_id = host-1\nserver = panel.example.org\npid_file = " + dir.file("qvclient.pid") +
        "\nlog_file = " + dir.file("qvclient.log") + "\nbase_path = " + dir.path() +
        "\ngroup = root\nqvcp_private = socket:private/qvclient.sock\n" + extra;
    return Configuration::load(dir.write("qvclient.conf", text), ClientMain::configItems(), false);
}

}  // namespace clienttest
