-- DNS zone and name-server functions that this host does not carry out yet.
-- Each changes nothing and reports failure with its own name, so the panel
-- never sees success for work that was not done. Dynamic subdomain updates
-- do not come here: the agent sends those to the name server itself.

QV.dns = QV.dns or {}
for _, fn in ipairs({"update", "configure"}) do
    if QV.dns[fn] == nil then
        local name = "QV.dns." .. fn
        QV.dns[fn] = function()
            return false, name .. ": not available on this host"
        end
    end
end
