#pragma once

#include <map>
#include <string>

namespace libqvbase::Versions {

// The base library's own version.
std::string getVersion();
// Eight lower-case hex digits of the commit the library was built from.
std::string getCommitHash();
// Library name -> "built-against (runtime: running)" (libdb and libev give
// the running version alone). Never fails; any thread.
std::map<std::string, std::string> getLibVersions();

}  // namespace libqvbase::Versions
