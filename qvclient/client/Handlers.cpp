#include "client/Handlers.h"

void AppInstaller::addRoutes(QvcpRouter&) {}

void FileHandler::addRoutes(QvcpRouter&) {}
