#pragma once

#include <string>

// The backup daemon's command line and its supervisor, so that tests link
// everything but main().
namespace BackupMain {

// What the command line asks for.
enum Action : int { RUN = 0, CLI_ERROR = 1, HELP = 2, SSHPASS = 3, VERSION = 4 };

struct Settings {
    std::string program = "qvbackup";
    bool debug = false;
    bool foreground = false;
    // The agent's socket, without the "socket:" that -l may carry.
    std::string socketPath = "/run/quelvane/private/quelvane.sock";
    std::string pidFile = "/run/qvbackup/qvbackup.pid";
    // Index of the first word the scan did not take (the helper's command).
    int firstOperand = 0;
};

// Scans the command line. The first of -h, -v and --sshpass decides; -v or
// --sshpass after another of them, an unknown option, a missing argument or
// a plain word outside the helper mode write one "[ERROR] <program>: ..."
// line to standard error and give CLI_ERROR.
Action parseOptions(int argc, char** argv, Settings& settings);
// The usage text on standard output, with the current socket and pid paths.
void printUsage(const Settings& settings);
// The whole program; returns its exit code (also in the worker process once
// its run has ended).
int run(int argc, char** argv);

}  // namespace BackupMain
