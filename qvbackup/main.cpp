#include "BackupMain.h"
#include "ToolExec.h"

#include <cstring>

int main(int argc, char** argv) {
    // Before anything else: the launcher only sets up and executes a tool.
    if (argc > 1 && strcmp(argv[1], ToolExec::option) == 0) return ToolExec::run(argc, argv);
    return BackupMain::run(argc, argv);
}
