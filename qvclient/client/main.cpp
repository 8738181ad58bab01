/*
 * Hands the command line to ClientMain::run, whose return value becomes the exit status.
 */
#include "client/ClientMain.h"

int main(int argc, char** argv) {
    return ClientMain::run(argc, argv);
}
