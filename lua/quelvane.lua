-- The agent's main script. Every Lua state of the agent runs it once, before
-- any command: it fills the QV table with what the agent core, the command
-- handlers and the host facts call. Functions that a time-out names (and
-- that an "execLua" job then calls) take no arguments.

-- Its own modules lie beside it in quelvane/; the search path of the state
-- may point elsewhere (the configured library path decides where this file is).
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or QV.quelvane.lua_path

local function module(name, ...)
    local chunk = assert(loadfile(here .. "/quelvane/" .. name .. ".lua"))
    return chunk(...)
end

local host = module("host")
local detect = module("detect", host)
local sysconfig = module("sysconfig", host, detect)

-- One state may create the shared web table while another reads it.
QV.mutex.lock("quelvane.qvs")
if type(QVS.web) ~= "table" then QVS.web = {} end
QV.mutex.unlock("quelvane.qvs")

QV.distribution = host.distribution()

-- Kind modules: QV.web, QV.dns, ... Each detect() returns nil when nothing
-- is found, else a table of servers keyed by type.
for _, kind in ipairs({"web", "dns", "smtp", "popimap", "db", "ftp"}) do
    QV[kind] = QV[kind] or {}
    QV[kind].detect = function() return detect.find(kind) end
end

-- The PHP runtimes; also published to every state as QVS.web.phpVersions,
-- so that a state that never asks (the diagnostics report) still finds them.
-- The first state of a process looks them up when the script loads; states
-- made later take what it published: a new job thread's state starts no
-- child and reads no package list (asking again refreshes them).
function QV.web.getPHP()
    local list = detect.php()
    QVS.web.phpVersions = list
    return list
end
if type(QVS.web.phpVersions) ~= "table" then QV.web.getPHP() end

QV.web.PHPCLI = detect.phpCli()

QV.backup = QV.backup or {}
function QV.backup.detect()
    return detect.backup()
end

-- Installing the backup daemon is not done by this agent yet: say so rather
-- than report success.
function QV.backup.install(data)
    return false, "QV.backup.install: installing the backup daemon is not supported on this host"
end

QV.spamassassin = QV.spamassassin or {}
function QV.spamassassin.detect()
    return detect.package({"spamassassin"}, function()
        return host.isFile("/etc/spamassassin/local.cf")
    end)
end

QV.dkim = QV.dkim or {}
function QV.dkim.detect()
    return detect.package({"opendkim"}, function()
        return host.isFile("/etc/opendkim.conf")
    end)
end

function QV.quelvane.getSysconfig(part)
    return sysconfig.get(part)
end

function QV.quelvane.updateSysconfig()
    local ok, err = sysconfig.update()
    if not ok then
        QV.log.print(QV.log.ERR, "updateSysconfig: ", err)
        return false, err
    end
    return true
end

-- Host configuration commands not carried out on this host yet: each changes
-- nothing and says so, so the panel never takes it for done.
local function notDone(name)
    return function()
        return false, name .. ": not available on this host"
    end
end

for _, name in ipairs({"configureVHost", "disableVhostConfig", "configure", "deleteTls", "updatePasswd",
                       "addValidation", "delValidation", "updateSysconfig"}) do
    QV.web[name] = QV.web[name] or notDone("QV.web." .. name)
end

QV.cron = QV.cron or {}
QV.cron.update = QV.cron.update or notDone("QV.cron.update")

module("mailaccounts")
module("dns")
