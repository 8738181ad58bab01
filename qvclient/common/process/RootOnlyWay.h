#pragma once

#include "Util/UniqueFd.h"

#include <sys/stat.h>

#include <string>

// A way that only root can change: from "/" to an absolute path, every
// directory that holds a component of the way (the root included) is root's
// and writable by neither group nor others (its group only as
// rootAndServices() allows), and a link on it, root's in such
// a directory, is followed wherever it leads (at most 40, as the kernel
// allows). What the way reaches may be anyone's: only its path is fixed.
// This is the judgement for following root's own links by name (a tool run
// later takes the path), where TrustedDir's walk by descriptors needs only
// the link's own directory to be root's.
//
// Plain functions: any thread, with the caller's ids.
struct RootOnlyWay {
    // Nobody but root can add, rename or remove the directory's entries.
    static bool rootAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }
    // The same, or root's directory that only its group may also write,
    // where that group is a system group no ordinary account is in (as a
    // member or by its primary group): Debian's /var/mail, 2775 root:mail.
    // Reads the group and the local account files; any thread.
    static bool rootAndServices(const struct stat& st);

    // An O_PATH descriptor of what path reaches, or an invalid one where a
    // component is missing. Throws TrustedWalk::Refused naming the first
    // component that others than root can change (ELOOP for a link, EPERM
    // for a directory on the way).
    static UniqueFd open(const std::string& path);
};
