#pragma once

#include "guards/PreStart.h"

#include <cstdint>
#include <optional>
#include <string>

// A root job's local repository or tar store: root's tool opens it by name
// and reads and writes everything in it as root, so a link, a renamed
// directory or a file of another account's anywhere on the way or inside
// would lead root's writes (locks, indexes, a repository's config) into any
// file, or feed it another customer's data. The store is used only where no
// account but root (and the tools' account, whose stores they are) can
// change the path or anything inside it:
// - on the way from "/", each directory belongs to root or the tools'
//   account and is not writable by group or others, or is sticky with the
//   next entry of root's or the tools' account (as /tmp); a link is followed
//   only where it and its directory are such (TrustedDir's rule);
// - inside, every entry belongs to root or the tools' account, none is
//   writable by group or others (an ACL granting another account write shows
//   in the group bits), and none is a link or anything but a file or a
//   directory.
// A store that is not there yet (init) is checked up to its deepest
// existing directory, which must also not be sticky: whatever the tool makes
// below is root's.
//
// Any thread; run as root before the tool starts. The check stays true while
// the tool runs: nobody else can change what it looked at.
struct RootStorage {
    // Throws std::runtime_error "Refused the storage (<path>): <reason>".
    // toolsUid: the tools' account, when it exists.
    static void check(const std::string& path, std::optional<uint32_t> toolsUid);
    // check() as a check before a tool's start: its refusal refuses it.
    static PreStartCheck preStartCheck(std::string path, std::optional<uint32_t> toolsUid);
    // The account's uid; none when there is no such account.
    static std::optional<uint32_t> accountUid(const std::string& account);
};
