-- The system configuration: what the other scripts need to know about this
-- host (distribution, which servers run it, where their configuration lives),
-- kept as "key = value" lines in <sysconfdir>/sysconfig. The keys of the web
-- part start with "web.".

local host, detect = ...
local sysconfig = {}

function sysconfig.path()
    return QV.quelvane.sysconfdir .. "/sysconfig"
end

-- Built from what is on the host now.
function sysconfig.build()
    local d = QV.distribution
    local c = {
        distribution = d.name,
        distversion = d.version,
        codename = d.codename,
        family = d.family,
    }
    for _, kind in ipairs({"web", "dns", "smtp", "popimap", "db", "ftp"}) do
        local s = detect.first(kind)
        c[kind .. ".server"] = s and s.type or "none"
        if s then
            c[kind .. ".config"] = s.config
            c[kind .. ".unit"] = s.unit
        end
    end
    if QV.sys.user_exists("www-data") then c["web.user"] = "www-data" end
    if QV.sys.group_exists("www-data") then c["web.group"] = "www-data" end
    local php = detect.phpCli()
    if php then c["web.php"] = php end
    return c
end

-- One line per key, sorted; line breaks and other control characters in a
-- value would start a new key, so they become blanks.
function sysconfig.serialise(c)
    local keys = {}
    for k in pairs(c) do keys[#keys + 1] = k end
    table.sort(keys)
    local lines = {}
    for _, k in ipairs(keys) do
        local v = tostring(c[k]):gsub("%c", " ")
        lines[#lines + 1] = k .. " = " .. v .. "\n"
    end
    return table.concat(lines)
end

-- The stored configuration, or the one built now while none is stored.
-- false and a message when the stored file cannot be read.
function sysconfig.load()
    local path = sysconfig.path()
    if QV.fs.is_file(path) ~= true then return sysconfig.build() end
    local c, err = QV.fs.parse_ini(path)
    if not c then return false, "cannot read " .. path .. ": " .. tostring(err) end
    return c
end

-- The configuration, or with "sysconfig.web" its web part (keys without
-- "web."); false and a message when it cannot be loaded.
function sysconfig.get(part)
    local c, err = sysconfig.load()
    if not c then return false, err end
    if part == nil then return c end
    if part ~= "sysconfig.web" then return false, "unknown configuration part: " .. tostring(part) end
    local web = {}
    for k, v in pairs(c) do
        local name = k:match("^web%.(.+)$")
        if name then web[name] = v end
    end
    return web
end

-- Writes the configuration built now when it differs from the stored one.
-- true when stored or unchanged; false and a message otherwise.
function sysconfig.update()
    local text = sysconfig.serialise(sysconfig.build())
    local path = sysconfig.path()
    local dir = QV.quelvane.sysconfdir
    if QV.fs.is_dir(dir) ~= true then return false, "no configuration directory " .. dir end
    local f = io.open(path, "r")
    if f then
        local old = f:read("*a")
        f:close()
        if old == text then return true end
    end
    -- Written beside and renamed, so a reader never sees half a file.
    local tmp = path .. ".new"
    local out, err = io.open(tmp, "w")
    if not out then return false, "cannot write " .. tmp .. ": " .. tostring(err) end
    local ok, werr = out:write(text)
    out:close()
    if not ok then
        os.remove(tmp)
        return false, "cannot write " .. tmp .. ": " .. tostring(werr)
    end
    local renamed, rerr = os.rename(tmp, path)
    if not renamed then
        os.remove(tmp)
        return false, "cannot replace " .. path .. ": " .. tostring(rerr)
    end
    return true
end

return sysconfig
