"""A Lua library directory of scripted stand-ins for the system's Lua
functions, for running the real agent end to end.

    stubs = LuaStubs(tmpdir, ["web.configureVHost", "ssh.key.list", ...])
    agent = Agent(certs, port, lib=stubs.lib)
    stubs.script("web.configureVHost", returns(False, "disk full"))
    ... send the command ...
    stubs.wait_calls("web.configureVHost")  -> [{"fn":..,"n":..,"args":[..]}]

The main script of the stub directory runs the repository's own main script
first (host facts, detectors) and then puts a stub at each QV.<path> named.
Every call of a stub appends one JSON line to calls.jsonl, made before the
scripted behaviour runs: {"fn": path, "n": number of arguments, "args": [..]}
with nil as null, tables as objects or arrays, strings byte for byte (a NUL
as \\u0000). Then it does what the test scripted for that path (default: return
true). The script is read anew at every call, so a test may change it while
the agent runs.

Behaviours (Lua source made by these helpers): returns(*values),
raises(message), nothing(), sleeps(seconds, *values), waits_for(path, *values).
"""

import json
import os
import time

from agentharness import WAIT

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))


def lua_value(v):
    if v is None:
        return "nil"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, bytes):
        return '"' + "".join("\\%03d" % b for b in v) + '"'
    if isinstance(v, dict):
        return "{" + ",".join("[%s]=%s" % (lua_value(k), lua_value(x)) for k, x in v.items()) + "}"
    if isinstance(v, (list, tuple)):
        return "{" + ",".join(lua_value(x) for x in v) + "}"
    raise TypeError("no Lua form for %r" % (v,))


def returns(*values):
    return "function() return %s end" % ", ".join(lua_value(v) for v in values)


def nothing():
    return "function() end"


def raises(message):
    return "function() error(%s) end" % lua_value(message)


def sleeps(seconds, *values):
    body = "os.execute('sleep %s')" % float(seconds)
    if values:
        body += " return " + ", ".join(lua_value(v) for v in values)
    return "function() %s end" % body


def waits_for(path, *values):
    """Blocks the stub until path exists, then returns values (default true)."""
    body = "while not io.open(%s) do os.execute('sleep 0.02') end" % lua_value(path)
    body += " return " + (", ".join(lua_value(v) for v in values) if values else "true")
    return "function() %s end" % body


_MAIN = r"""-- Stand-ins written by the test harness.
dofile(%(real)s)

local CALLS = %(calls)s
local SCRIPT = %(script)s

local encode

local function encodeString(s)
    return '"' .. s:gsub('[%%c"\\]', function(c)
        if c == '"' then return '\\"' end
        if c == "\\" then return "\\\\" end
        return string.format("\\u%%04x", c:byte())
    end) .. '"'
end

local function isSequence(t)
    local n = 0
    for _ in pairs(t) do n = n + 1 end
    if n == 0 then return false end
    for i = 1, n do
        if t[i] == nil then return false end
    end
    return true
end

encode = function(v)
    local t = type(v)
    if v == nil then return "null" end
    if t == "boolean" or t == "number" then return tostring(v) end
    if t == "string" then return encodeString(v) end
    if t == "table" then
        local parts = {}
        if isSequence(v) then
            for _, x in ipairs(v) do parts[#parts + 1] = encode(x) end
            return "[" .. table.concat(parts, ",") .. "]"
        end
        local keys = {}
        for k in pairs(v) do keys[#keys + 1] = tostring(k) end
        table.sort(keys)
        for _, k in ipairs(keys) do
            local x = v[k]
            if x == nil then x = v[tonumber(k)] end
            parts[#parts + 1] = encodeString(k) .. ":" .. encode(x)
        end
        return "{" .. table.concat(parts, ",") .. "}"
    end
    return encodeString(tostring(v))
end

local function stub(name)
    return function(...)
        local n = select("#", ...)
        local args = {}
        for i = 1, n do args[i] = encode((select(i, ...))) end
        local f = assert(io.open(CALLS, "a"))
        f:write('{"fn":' .. encodeString(name) .. ',"n":' .. n .. ',"args":[' .. table.concat(args, ",") .. ']}\n')
        f:close()
        local ok, behaviours = pcall(dofile, SCRIPT)
        local b = ok and type(behaviours) == "table" and behaviours[name]
        if b then return b(...) end
        return true
    end
end

for _, path in ipairs(%(functions)s) do
    local t = QV
    local keys = {}
    for key in path:gmatch("[^.]+") do keys[#keys + 1] = key end
    for i = 1, #keys - 1 do
        if type(t[keys[i]]) ~= "table" then t[keys[i]] = {} end
        t = t[keys[i]]
    end
    t[keys[#keys]] = stub(path)
end
"""


class LuaStubs:
    def __init__(self, directory, functions, real_lib=REPO):
        self.lib = os.path.join(directory, "stublib")
        os.makedirs(os.path.join(self.lib, "lua"), exist_ok=True)
        self.calls_path = os.path.join(self.lib, "calls.jsonl")
        self.script_path = os.path.join(self.lib, "script.lua")
        self.behaviours = {}
        open(self.calls_path, "w").close()
        self._write_script()
        with open(os.path.join(self.lib, "lua", "quelvane.lua"), "w") as f:
            f.write(_MAIN % {
                "real": lua_value(os.path.join(real_lib, "lua", "quelvane.lua")),
                "calls": lua_value(self.calls_path),
                "script": lua_value(self.script_path),
                "functions": lua_value(list(functions)),
            })

    def _write_script(self):
        tmp = self.script_path + ".new"
        with open(tmp, "w") as f:
            f.write("return {\n")
            for name, body in self.behaviours.items():
                f.write("  [%s] = %s,\n" % (lua_value(name), body))
            f.write("}\n")
        os.rename(tmp, self.script_path)

    def script(self, name, behaviour):
        """Sets what the stub at QV.<name> does from its next call on."""
        self.behaviours[name] = behaviour
        self._write_script()

    def reset(self):
        """Forgets every scripted behaviour and every recorded call."""
        self.behaviours = {}
        self._write_script()
        open(self.calls_path, "w").close()

    def calls(self, name=None):
        with open(self.calls_path, "rb") as f:
            lines = f.read().decode("utf-8", "surrogateescape").splitlines()
        recs = [json.loads(line) for line in lines if line]
        return [r for r in recs if name is None or r["fn"] == name]

    def wait_calls(self, name, count=1, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            found = self.calls(name)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("stub %s called %d times, wanted %d; all calls: %s"
                                     % (name, len(found), count, self.calls()))
            time.sleep(0.02)  # polling a file the agent appends to
