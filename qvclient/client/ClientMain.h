#pragma once

#include "client/link/ClientSettings.h"

#include <string>

// The agent's command line, its one-shot requests and the supervisor, so
// that tests link everything but main().
namespace ClientMain {

enum Request { NONE = 0, START, STOP, RELOAD, STATUS, VERSION, HELP, DIAG, CLI_ERROR };

struct Options {
    std::string configPath = "/etc/quelvane/qvclient.conf";
    bool foreground = false;
    std::string program = "qvclient";
};

// Reads the command line; errors are written to standard error as one
// "[ERROR] <program>: <message>" line and give CLI_ERROR.
Request parseOptions(int argc, char** argv, Options& options);
void printUsage(const Options& options);
void printVersion();
// The whole program; returns its exit code (also in a worker process once
// its run has ended).
int run(int argc, char** argv);

}  // namespace ClientMain
