#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// What the parts of a root restore's staging share: the tool's directory in
// the staging directory, the names in a directory, and who besides root can
// change one.

// The directory the tool works in, in the staging directory.
inline constexpr char toolDirName[] = "tree";

// The names in the directory dirFd, without "." and "..".
std::vector<std::string> entriesOf(int dirFd);

// An account other than root can add, remove or rename entries.
bool othersWrite(const struct stat& st);

// ... or can move a directory in it away: in a sticky directory of root's
// nobody else moves root's entries.
bool othersMove(const struct stat& st);

// Whether an account other than root can change a directory on the way
// from / to dirFd (dirFd itself not included), walking up by "..".
bool wayOthersChange(int dirFd);

bool sameFile(const struct stat& a, const struct stat& b);
