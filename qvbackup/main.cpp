/*
 * Hands the command line to BackupMain::run and returns its result as exit status.
 */
#include "BackupMain.h"

int main(int argc, char** argv) {
    return BackupMain::run(argc, argv);
}
