#pragma once

// The daemon's option settings that code beyond main reads. The command-line
// scanner writes them once at start-up, before the worker and its jobs exist;
// readers only read them.
namespace Options {

// -d/--debug: the backup job logs its request (secrets masked).
bool debug();
void setDebug(bool on);

}  // namespace Options
