#pragma once

#include <string>

// The program's start-up, so that tests can link everything but main().
namespace LogparseMain {

enum ParseResult { RUN = 0, CLI_ERROR = 1, HELP = 2, VERSION = 3 };

struct Options {
    std::string configPath = "/etc/quelvane/qvlogparse.conf";
    bool debug = false;
    // Stays in the foreground and logs from INFO up on the console: under a
    // service manager that keeps standard output, its only log.
    bool foreground = false;
    std::string program;
};

// Reads the command line; errors are written to standard error.
ParseResult parseOptions(int argc, char** argv, Options& options);
void printUsage(const Options& options);
// The whole program; returns its exit code.
int run(int argc, char** argv);

}  // namespace LogparseMain
