/*
 * Defines addRoutes() of three command sets with empty bodies: calling them registers nothing.
 */
#include "client/Handlers.h"

void ProcessListHandler::addRoutes(QvcpRouter&) {}

void Live::addRoutes(QvcpRouter&, EventLoop&) {}

void ServiceHandler::addRoutes(QvcpRouter&, systemd*) {}
