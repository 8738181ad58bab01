#pragma once

#include "client/commands/AccountHandler.h"
#include "client/commands/AppInstaller.h"
#include "client/commands/CronHandler.h"
#include "client/commands/DatabaseHandler.h"
#include "client/commands/DkimHandler.h"
#include "client/commands/DnsServerHandler.h"
#include "client/commands/DnsZoneHandler.h"
#include "client/commands/FileHandler.h"
#include "client/commands/FtpServerHandler.h"
#include "client/commands/MailHandler.h"
#include "client/commands/PopImapServerHandler.h"
#include "client/commands/SmtpServerHandler.h"
#include "client/commands/SshKeyHandler.h"
#include "client/commands/WebServerHandler.h"
#include "client/commands/WebTermHandler.h"
#include "client/commands/WebspaceHandler.h"

class EventLoop;
class QvcpRouter;
class systemd;

// The registration functions of the command sets that later work fills in.
// Each adds its commands to the router(s) it is given, on the loop thread,
// before the first request is routed; until its set is built it registers
// nothing.

class ProcessListHandler {
public:
    static void addRoutes(QvcpRouter& server);
};

class Live {
public:
    static void addRoutes(QvcpRouter& server, EventLoop& loop);
};

class ServiceHandler {
public:
    // systemdClient may be null on a host without a system bus.
    static void addRoutes(QvcpRouter& server, systemd* systemdClient);
};
