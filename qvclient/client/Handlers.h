#pragma once

#include "client/AccountHandler.h"
#include "client/CronHandler.h"
#include "client/DkimHandler.h"
#include "client/DnsServerHandler.h"
#include "client/DnsZoneHandler.h"
#include "client/FtpServerHandler.h"
#include "client/MailHandler.h"
#include "client/PopImapServerHandler.h"
#include "client/SmtpServerHandler.h"
#include "client/SshKeyHandler.h"
#include "client/WebServerHandler.h"
#include "client/WebTermHandler.h"
#include "client/WebspaceHandler.h"

class EventLoop;
class QvcpRouter;
class systemd;

// The registration functions of the command sets that later work fills in.
// Each adds its commands to the router(s) it is given, on the loop thread,
// before the first request is routed; until its set is built it registers
// nothing.

class AppInstaller {
public:
    static void addRoutes(QvcpRouter& server);
};

class FileHandler {
public:
    static void addRoutes(QvcpRouter& server);
};

class ProcessListHandler {
public:
    static void addRoutes(QvcpRouter& server);
};

class DatabaseHandler {
public:
    static void addRoutes(QvcpRouter& server, EventLoop& loop);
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
