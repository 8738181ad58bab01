#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvbackup {
class Process;
}

// How the worker starts the backup tools. A tool must not outlive a worker
// that dies (kill -9, a crash): it would run on without a time-out, holding
// keys and passwords nobody removes. So, once the worker turns the launcher
// on, every tool starts as this program in its launcher mode, which asks the
// kernel for SIGKILL at the worker's end and then executes the tool in its
// own place (same pid, argv[0], environment, ids and descriptors). The
// request is made after the child has taken the tool's user for good, since
// a change of ids clears it.
namespace ToolExec {

// The launcher mode's first argument.
inline constexpr const char* option = "--tool-exec";

// On in the worker; off (tools started directly) otherwise, as in tests
// whose program has no launcher mode. Set before any job exists.
void setLauncher(bool on);

// Process::exec() of program (searched on this process's PATH now, as
// Process::exec() would) with the same arguments, through the launcher when
// it is on. Throws what Process::exec() throws.
void exec(qvbackup::Process& process, const std::string& program, const std::vector<std::string>& args,
          double timeout, const std::vector<std::string>& env, const std::string& argv0,
          const std::vector<int>& keepFds = {}, std::optional<int> nice = std::nullopt,
          std::optional<int> ionice = std::nullopt);

// The launcher mode: argv is argv0, option, the worker's pid, the program's
// path, its arguments. Returns only when the tool could not be executed
// (71, with "<path>: <error>" on stderr) or the worker has already ended.
int run(int argc, char** argv);

}  // namespace ToolExec
