-- Reading the host: files, installed Debian packages, the distribution.
-- Every path goes through host.path(), which puts QV.quelvane.root (empty on
-- a real host) in front, so the detectors can be run over a copied tree.

local host = {}

function host.root()
    local r = QV.quelvane.root
    if type(r) == "string" then return r end
    return ""
end

function host.path(p)
    return host.root() .. p
end

function host.isFile(p)
    return QV.fs.is_file(host.path(p)) == true
end

function host.isDir(p)
    return QV.fs.is_dir(host.path(p)) == true
end

-- The first of the paths that exists as a file, or nil.
function host.firstFile(paths)
    for _, p in ipairs(paths) do
        if host.isFile(p) then return p end
    end
    return nil
end

-- Names matching a pattern, without the root in front, sorted.
function host.glob(pattern)
    local list = QV.fs.glob(host.path(pattern))
    local out = {}
    if type(list) ~= "table" then return out end
    local cut = #host.root()
    for _, p in ipairs(list) do out[#out + 1] = p:sub(cut + 1) end
    table.sort(out)
    return out
end

function host.readFile(p)
    local f = io.open(host.path(p), "r")
    if not f then return nil end
    local text = f:read("*a")
    f:close()
    return text
end

-- Quoted for /bin/sh.
function host.shellQuote(s)
    return "'" .. tostring(s):gsub("'", "'\\''") .. "'"
end

-- Installed packages from dpkg's status file: name -> version. Read again
-- when older than a few seconds: one detection round reads it once.
local packages, packagesRead = nil, 0

function host.packages()
    local now = os.time()
    if packages and now - packagesRead < 10 then return packages end
    local found = {}
    local f = io.open(host.path("/var/lib/dpkg/status"), "r")
    if f then
        local name, version, installed
        local function stanzaEnd()
            if name and version and installed then found[name] = version end
            name, version, installed = nil, nil, false
        end
        for line in f:lines() do
            if line == "" then
                stanzaEnd()
            else
                local key, value = line:match("^([%w%-]+):%s*(.-)%s*$")
                if key == "Package" then
                    name = value
                elseif key == "Version" then
                    version = value
                elseif key == "Status" then
                    installed = value:match(" installed$") ~= nil
                end
            end
        end
        stanzaEnd()
        f:close()
    end
    packages, packagesRead = found, now
    return found
end

-- The version of the first installed package of the list, and its name.
function host.packageVersion(names)
    local pkgs = host.packages()
    for _, n in ipairs(names or {}) do
        if pkgs[n] then return pkgs[n], n end
    end
    return nil
end

-- The upstream part of a Debian version: no epoch, no Debian revision.
function host.upstreamVersion(v)
    if not v then return nil end
    v = v:gsub("^%d+:", "")
    v = v:gsub("%-[^%-]*$", "")
    return v
end

-- /etc/os-release as a table; empty when there is none.
function host.osRelease()
    local text = host.readFile("/etc/os-release") or host.readFile("/usr/lib/os-release") or ""
    local t = {}
    for line in text:gmatch("[^\n]+") do
        local k, v = line:match("^%s*([%w_]+)=(.*)$")
        if k then
            v = v:match('^"(.*)"$') or v:match("^'(.*)'$") or v
            t[k] = v:gsub('\\(["$`\\])', "%1")
        end
    end
    return t
end

local families = {
    debian = "debian", ubuntu = "debian", raspbian = "debian", devuan = "debian",
    rhel = "redhat", centos = "redhat", fedora = "redhat", rocky = "redhat", almalinux = "redhat",
    opensuse = "suse", sles = "suse", ["opensuse-leap"] = "suse",
}

-- QV.distribution: every field a string, "unknown" where the host does not say.
function host.distribution()
    local rel = host.osRelease()
    local name = rel.ID or "unknown"
    local family = families[name]
    if not family and rel.ID_LIKE then
        for like in rel.ID_LIKE:gmatch("%S+") do
            family = families[like]
            if family then break end
        end
    end
    local version = rel.VERSION_ID
    -- Debian's os-release names the major release only; debian_version has
    -- the point release.
    if name == "debian" then
        local dv = (host.readFile("/etc/debian_version") or ""):match("^%s*([%d%.]+)%s*$")
        if dv then version = dv end
    end
    return {
        name = name,
        codename = rel.VERSION_CODENAME or "unknown",
        family = family or name,
        version = version or "unknown",
        description = rel.PRETTY_NAME or rel.NAME or "unknown",
    }
end

return host
