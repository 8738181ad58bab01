/*
 * Keeps one process-wide debug switch, off until setDebug() turns it on.
 */
#include "Options.h"

namespace {

bool debugSetting = false;

}  // namespace

namespace Options {

bool debug() {
    return debugSetting;
}

void setDebug(bool on) {
    debugSetting = on;
}

}  // namespace Options
