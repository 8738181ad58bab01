#pragma once

#include "Util/Configuration.h"

#include <string>
#include <vector>

// The policy daemon's command line, its one-shot requests (help, version,
// status, stop, dump, clear-submit-map) and the supervisor, so that tests link everything but
// main().
namespace PolicydMain {

enum Action {
    START = 0,
    CLI_ERROR = 1,
    HELP = 2,
    START_K = 3,
    STATUS = 4,
    STOP = 5,
    VERSION = 6,
    DUMP = 7,
    CLEAR_SUBMIT = 8
};

struct Options {
    bool debug = false;
    std::string configPath = "/etc/quelvane/qvpolicyd.conf";
    std::string program = "qvpolicyd";
};

// Reads the command line; errors are written to standard error as one
// "[ERROR] <program>: <message>" line and give CLI_ERROR.
Action parseOptions(int argc, char** argv, Options& options);
void printUsage(const Options& options);
// The configuration keys and their defaults; an empty `group` (the default)
// is the user's own group.
std::vector<Configuration::cfgItems> configItems();
// The whole program; returns its exit code (also in a worker process once
// its run has ended).
int run(int argc, char** argv);

}  // namespace PolicydMain
