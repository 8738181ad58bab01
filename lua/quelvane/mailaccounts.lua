-- Account, FTP/POP/IMAP/SMTP server, mailbox and DKIM functions that this
-- host does not carry out yet. Each changes nothing and reports failure with
-- its own name, so the panel never sees success for work that was not done.
-- A function that another module already defines is left alone.

local names = {
    web = {"addAccount", "updateAccount", "deleteAccount"},
    ftp = {"add", "update", "del", "configure", "updateSSL"},
    popimap = {"configure", "updateSSL", "addMailbox", "editMailbox", "deleteMailbox", "editlock"},
    smtp = {"configure", "updateSSL", "fixAliases", "addMailbox", "editMailbox", "deleteMailbox",
            "editlock", "updateDomain"},
    dkim = {"addDomain", "deleteDomain"},
}

for mod, functions in pairs(names) do
    QV[mod] = QV[mod] or {}
    for _, fn in ipairs(functions) do
        if QV[mod][fn] == nil then
            local name = "QV." .. mod .. "." .. fn
            QV[mod][fn] = function()
                return false, name .. ": not available on this host"
            end
        end
    end
end
