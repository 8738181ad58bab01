#pragma once

// Every command set of the agent; ClientChild registers them in its order.

#include "client/commands/AccountHandler.h"
#include "client/commands/AppInstaller.h"
#include "client/commands/CronHandler.h"
#include "client/commands/DatabaseHandler.h"
#include "client/commands/DkimHandler.h"
#include "client/commands/DnsServerHandler.h"
#include "client/commands/DnsZoneHandler.h"
#include "client/commands/FileHandler.h"
#include "client/commands/FtpServerHandler.h"
#include "client/commands/Live.h"
#include "client/commands/MailHandler.h"
#include "client/commands/PopImapServerHandler.h"
#include "client/commands/ProcessListHandler.h"
#include "client/commands/ServiceHandler.h"
#include "client/commands/SmtpServerHandler.h"
#include "client/commands/SshKeyHandler.h"
#include "client/commands/WebServerHandler.h"
#include "client/commands/WebTermHandler.h"
#include "client/commands/WebspaceHandler.h"
