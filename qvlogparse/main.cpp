/*
 * Hands the command line to LogparseMain::run and exits with its result.
 */
#include "LogparseMain.h"

int main(int argc, char** argv) {
    return LogparseMain::run(argc, argv);
}
