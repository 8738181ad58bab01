#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>

// Reads a Maildir++ quota file: the first line (the quota definition) is
// skipped; every further line that splits at spaces into exactly two fields
// adds its first number to `bytes` and its second to `messages`. Numbers are
// read as std::stoll reads them (sign, leading digits, the rest ignored).
// Returns false, leaving both untouched, when the file cannot be opened or
// read, is not a regular file, is a symlink, is empty or is larger than
// kMaxMaildirsize (logged at WARNING: the mail server rewrites the file long
// before, so such a file holds no usage worth reporting). A field without
// leading digits throws std::invalid_argument, one outside the 64-bit range
// std::out_of_range; both carry "stoll". Memory stays within a chunk and one
// line. Safe from any thread.
bool readMaildirsize(const std::string& path, int64_t& bytes, int64_t& messages);
// The same for name below the directory dirFd; path names it in log lines.
bool readMaildirsizeAt(int dirFd, const std::string& name, const std::string& path, int64_t& bytes,
                       int64_t& messages);

// The largest maildirsize read; the mail servers rewrite theirs once it
// passes 5120 bytes.
constexpr off_t kMaxMaildirsize = 1 << 20;

// True for a name that is exactly one path component: not empty, not "." or
// "..", without '/' or NUL. The mail quota names come from the panel and are
// read as root, so anything else could leave the mail tree.
bool isSinglePathComponent(const std::string& name);

// Builds the "mailquota.report" array for a request's entries below `root`
// ("/var/mail" in the agent): one object {"contract","folder","size","count"}
// per entry whose "<root>/<contract>/<folder>/maildirsize" could be read, in
// order. The root is walked following no link others than root can change;
// a contract or folder that is a link is followed only where root alone can
// change the link and every directory on the way from "/" to it and to its
// target (RootOnlyWay), and is otherwise left out with a WARNING that says
// why. A negative total counts as 0, with a
// WARNING. An entry with a name that is not one path component is left out with
// an ERR line; an unreadable or empty file is left out silently, one with a
// number that does not read (what readMaildirsize throws) with a WARNING
// naming it. A payload that is not an array is logged at WARNING: null
// yields nothing, an object counts as the list of its values. Throws the JSON
// library's errors for an entry that is not an object or lacks a string
// "contract" or "folder"; nothing is reported then. Safe from any thread.
nlohmann::json collectMailQuota(const nlohmann::json& payload, const std::string& root);
