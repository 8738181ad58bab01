#include "client/Handlers.h"

void ProcessListHandler::addRoutes(QvcpRouter&) {}

void DatabaseHandler::addRoutes(QvcpRouter&, EventLoop&) {}

void Live::addRoutes(QvcpRouter&, EventLoop&) {}

void ServiceHandler::addRoutes(QvcpRouter&, systemd*) {}
