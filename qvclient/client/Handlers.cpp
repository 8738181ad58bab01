#include "client/Handlers.h"

void WebspaceHandler::addRoutes(QvcpRouter&) {}

void AppInstaller::addRoutes(QvcpRouter&) {}

void CronHandler::addRoutes(QvcpRouter&) {}

void DkimHandler::addRoutes(QvcpRouter&) {}

void DnsZoneHandler::addRoutes(QvcpRouter&) {}

void DnsServerHandler::addRoutes(QvcpRouter&) {}

void FileHandler::addRoutes(QvcpRouter&) {}

void AccountHandler::addRoutes(QvcpRouter&) {}

void FtpServerHandler::addRoutes(QvcpRouter&) {}

void PopImapServerHandler::addRoutes(QvcpRouter&) {}

void MailHandler::addRoutes(QvcpRouter&) {}

void ProcessListHandler::addRoutes(QvcpRouter&) {}

void SmtpServerHandler::addRoutes(QvcpRouter&) {}

void SshKeyHandler::addRoutes(QvcpRouter&) {}

void WebServerHandler::addRoutes(QvcpRouter&) {}

void DatabaseHandler::addRoutes(QvcpRouter&, EventLoop&) {}

void Live::addRoutes(QvcpRouter&, EventLoop&) {}

void WebTermHandler::addRoutes(QvcpRouter&, EventLoop&) {}

void ServiceHandler::addRoutes(QvcpRouter&, systemd*) {}
