/*
 * Hands the arguments to PolicydMain::run, whose result becomes the exit status.
 */
#include "PolicydMain.h"

int main(int argc, char** argv) {
    return PolicydMain::run(argc, argv);
}
