#pragma once

// The whole run of the qvlua program: checks, a clean environment, one Lua
// state with the QV modules and the global `arg`, the script, and the exit
// code. Main thread, once per process (it replaces the environment and the
// file-creation mask).
int qvluaRun(int argc, char** argv);
