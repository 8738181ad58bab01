/*
 * Keeps the stop request as a rising number, so one comparison with RUNNING tells whether a stop
 * was already requested.
 */
#include "client/RunState.h"

#include "Util/Log.h"

bool RunState::workerInterrupt() {
    QV_LOG(Log::INFO, Log::Category::Default, "Got INT signal, shutting down gracefully");
    if (_state > RUNNING) return false;
    _state = GRACEFUL;
    return true;
}

bool RunState::supervisorInterrupt() {
    if (_state > RUNNING) return false;
    QV_LOG(Log::INFO, Log::Category::Default, "Got INT signal, shutting down gracefully");
    _state = GRACEFUL;
    return true;
}

// Replaces a graceful stop under way; later interrupts then return false.
bool RunState::terminate() {
    QV_LOG(Log::INFO, Log::Category::Default, "Got TERM signal, shutting down immediately");
    _state = IMMEDIATE;
    return true;
}
