#include "client/Handlers.h"

void AppInstaller::addRoutes(QvcpRouter&) {}

void FileHandler::addRoutes(QvcpRouter&) {}

void ProcessListHandler::addRoutes(QvcpRouter&) {}

void Live::addRoutes(QvcpRouter&, EventLoop&) {}

void ServiceHandler::addRoutes(QvcpRouter&, systemd*) {}
