-- Detection of the server software installed on the host: a server counts as
-- installed when its program is present; versions come from dpkg.

local host = ...
local detect = {}

-- Base names of the files matching a pattern, with prefix and suffix cut.
local function enabledNames(pattern, prefix, suffix)
    local out = {}
    for _, p in ipairs(host.glob(pattern)) do
        local name = p:match("([^/]+)$")
        if prefix and name:sub(1, #prefix) == prefix then name = name:sub(#prefix + 1) end
        if suffix and name:sub(-#suffix) == suffix then name = name:sub(1, -#suffix - 1) end
        out[#out + 1] = name
    end
    return out
end

local function configMentions(path, pattern)
    local text = host.readFile(path)
    if not text then return false end
    for line in text:gmatch("[^\n]+") do
        if not line:match("^%s*#") and line:match(pattern) then return true end
    end
    return false
end

-- Each kind: the servers it knows, in the order they are reported.
--   bin: the programs, any of which means installed
--   unless: programs whose presence means another server provides bin
--   packages: the Debian packages that ship it, for the version (or a
--             function that names them)
--   config: its main configuration file
--   unit: its systemd unit
--   extra(entry): adds the kind-specific fields
detect.servers = {
    web = {
        {
            type = "apache", bin = {"/usr/sbin/apache2"}, packages = {"apache2-bin", "apache2"},
            config = "/etc/apache2/apache2.conf", unit = "apache2",
            extra = function(e)
                e.modules = enabledNames("/etc/apache2/mods-enabled/*.load", nil, ".load")
            end,
        },
        {
            type = "nginx", bin = {"/usr/sbin/nginx"},
            packages = {"nginx-core", "nginx-full", "nginx-light", "nginx-extras", "nginx"},
            config = "/etc/nginx/nginx.conf", unit = "nginx",
            extra = function(e)
                e.modules = enabledNames("/etc/nginx/modules-enabled/*.conf", "50-mod-", ".conf")
            end,
        },
    },
    dns = {
        {
            type = "bind", bin = {"/usr/sbin/named"}, packages = {"bind9"},
            config = "/etc/bind/named.conf", unit = "named",
            extra = function(e) e.features = 1 end,
        },
        {
            type = "powerdns", bin = {"/usr/sbin/pdns_server"}, packages = {"pdns-server"},
            config = "/etc/powerdns/pdns.conf", unit = "pdns",
            extra = function(e) e.features = 1 end,
        },
        {
            type = "knot", bin = {"/usr/sbin/knotd"}, packages = {"knot"},
            config = "/etc/knot/knot.conf", unit = "knot",
            extra = function(e) e.features = 1 end,
        },
        {
            type = "nsd", bin = {"/usr/sbin/nsd"}, packages = {"nsd"},
            config = "/etc/nsd/nsd.conf", unit = "nsd",
            extra = function(e) e.features = 1 end,
        },
    },
    smtp = {
        {
            type = "postfix", bin = {"/usr/sbin/postfix"}, packages = {"postfix"},
            config = "/etc/postfix/main.cf", unit = "postfix",
            extra = function(e)
                e.dane = configMentions("/etc/postfix/main.cf", "^%s*smtp_tls_security_level%s*=%s*dane")
            end,
        },
        {
            type = "exim", bin = {"/usr/sbin/exim4"}, packages = {"exim4-daemon-heavy", "exim4-daemon-light"},
            config = "/etc/exim4/update-exim4.conf.conf", unit = "exim4",
            extra = function(e)
                e.dane = configMentions("/etc/exim4/exim4.conf.template", "hosts_[%w_]*dane")
            end,
        },
    },
    popimap = {
        {
            type = "dovecot", bin = {"/usr/sbin/dovecot"}, packages = {"dovecot-core"},
            config = "/etc/dovecot/dovecot.conf", unit = "dovecot",
        },
        {
            type = "courier", bin = {"/usr/sbin/imapd", "/usr/lib/courier/courier-imapd"},
            packages = {"courier-imap"}, config = "/etc/courier/imapd", unit = "courier-imap",
        },
    },
    db = {
        {
            type = "mariadb", bin = {"/usr/sbin/mariadbd"}, packages = {"mariadb-server-core", "mariadb-server"},
            config = "/etc/mysql/my.cnf", unit = "mariadb",
        },
        {
            -- MariaDB installs mysqld as a link to its own server.
            type = "mysql", bin = {"/usr/sbin/mysqld"}, unless = {"/usr/sbin/mariadbd"},
            packages = {"mysql-server-core-8.0", "mysql-server"},
            config = "/etc/mysql/my.cnf", unit = "mysql",
        },
        {
            type = "postgresql", bin = {"/usr/lib/postgresql/*/bin/postgres"},
            -- The server package carries the major version of the newest cluster program.
            packages = function()
                local names = {}
                local dirs = host.glob("/usr/lib/postgresql/*/bin/postgres")
                for i = #dirs, 1, -1 do
                    local major = dirs[i]:match("/postgresql/([^/]+)/bin/")
                    if major then names[#names + 1] = "postgresql-" .. major end
                end
                return names
            end,
            config = "/etc/postgresql", unit = "postgresql",
        },
    },
    ftp = {
        {
            type = "proftpd", bin = {"/usr/sbin/proftpd"}, packages = {"proftpd-core", "proftpd-basic"},
            config = "/etc/proftpd/proftpd.conf", unit = "proftpd",
        },
        {
            type = "pure-ftpd", bin = {"/usr/sbin/pure-ftpd"}, packages = {"pure-ftpd", "pure-ftpd-common"},
            config = "/etc/pure-ftpd/pure-ftpd.conf", unit = "pure-ftpd",
        },
        {
            type = "vsftpd", bin = {"/usr/sbin/vsftpd"}, packages = {"vsftpd"},
            config = "/etc/vsftpd.conf", unit = "vsftpd",
        },
    },
}

-- Programs given as a glob pattern (versioned directories) count when any
-- path matches.
local function installed(def)
    for _, u in ipairs(def.unless or {}) do
        if host.isFile(u) then return false end
    end
    for _, b in ipairs(def.bin) do
        if b:find("*", 1, true) then
            if #host.glob(b) > 0 then return true end
        elseif host.isFile(b) then
            return true
        end
    end
    return false
end

local function entry(def)
    local packages = def.packages
    if type(packages) == "function" then packages = packages() end
    local pkgversion = host.packageVersion(packages)
    local e = {
        type = def.type,
        pkgversion = pkgversion or "?",
        binversion = host.upstreamVersion(pkgversion) or "?",
        config = def.config,
        unit = def.unit,
    }
    if def.extra then def.extra(e) end
    return e
end

-- The servers of a kind found on the host, keyed by type; nil when none.
function detect.find(kind)
    local found
    for _, def in ipairs(detect.servers[kind]) do
        if installed(def) then
            found = found or {}
            found[def.type] = entry(def)
        end
    end
    return found
end

-- The first server of a kind found, in the order of the table; nil when none.
function detect.first(kind)
    for _, def in ipairs(detect.servers[kind]) do
        if installed(def) then return entry(def) end
    end
    return nil
end

-- The tools the backup daemon can use, keyed by name; nil when none.
local backupTools = {
    {name = "restic", bin = "/usr/bin/restic", packages = {"restic"}},
    {name = "borg", bin = "/usr/bin/borg", packages = {"borgbackup"}},
    {name = "tar", bin = "/bin/tar", packages = {"tar"}},
}

function detect.backup()
    local found
    for _, t in ipairs(backupTools) do
        if host.isFile(t.bin) or host.isFile("/usr" .. t.bin) then
            found = found or {}
            local v = host.packageVersion(t.packages)
            found[t.name] = {bin = t.bin, pkgversion = v or "?", binversion = host.upstreamVersion(v) or "?"}
        end
    end
    return found
end

-- {pkgversion, configured} of an installed package, else nil.
function detect.package(names, configured)
    local v = host.packageVersion(names)
    if not v then return nil end
    return {pkgversion = v, configured = configured()}
end

-- PHP runtimes: one entry per /usr/bin/phpX.Y, newest first. "prio" 0 marks
-- the default interpreter (/usr/bin/php); api bit 0: CGI, bit 1: FPM.
function detect.php()
    local versions = {}
    for _, p in ipairs(host.glob("/usr/bin/php[0-9]*")) do
        local v = p:match("/php(%d+%.%d+)$")
        if v then versions[#versions + 1] = v end
    end
    local function key(v)
        local major, minor = v:match("^(%d+)%.(%d+)$")
        return tonumber(major) * 1000 + tonumber(minor)
    end
    table.sort(versions, function(a, b) return key(a) > key(b) end)

    local default = detect.defaultPhpVersion()
    local list = {}
    for i, v in ipairs(versions) do
        local e = {
            version = v,
            code = "php" .. v:gsub("%.", ""),
            cli = "/usr/bin/php" .. v,
            bin = "/usr/bin/php" .. v,
            api = 0,
            prio = (v == default) and 0 or i,
        }
        local cgi = "/usr/bin/php-cgi" .. v
        if host.isFile(cgi) then
            e.bin = cgi
            e.api = e.api + 1
        end
        local fpm = "/usr/sbin/php-fpm" .. v
        if host.isFile(fpm) then
            e.api = e.api + 2
            e.fpm = {bin = fpm, pool = "/etc/php/" .. v .. "/fpm/pool.d"}
        end
        local ini = host.firstFile({"/etc/php/" .. v .. "/cgi/php.ini", "/etc/php/" .. v .. "/cli/php.ini"})
        if ini then e.ini = ini end
        local pv = host.packageVersion({"php" .. v .. "-cli", "php" .. v .. "-cgi", "php" .. v .. "-fpm"})
        if pv then e.pkgversion = pv end
        list[#list + 1] = e
    end
    return list
end

-- The X.Y of the interpreter /usr/bin/php points to, through the
-- alternatives link; nil without one.
function detect.defaultPhpVersion()
    if not host.isFile("/usr/bin/php") then return nil end
    local code, out = QV.exec("readlink -f " .. host.shellQuote(host.path("/usr/bin/php")))
    if code ~= 0 or type(out) ~= "string" then return nil end
    return out:match("/php(%d+%.%d+)%s*$")
end

function detect.phpCli()
    if host.isFile("/usr/bin/php") then return "/usr/bin/php" end
    return nil
end

return detect
