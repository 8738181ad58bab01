// qvlua: runs a Lua script with the system's Lua modules.
//
// Usage: qvlua <filename> [ arguments... ]

#include "QvluaRunner.h"

int main(int argc, char** argv) {
    return qvluaRun(argc, argv);
}
