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
// The same map without loading libcurl for it (libcurl maps some thirty
// more libraries): the "cURL" text is empty. For a description made at
// start-up and sent later; CrashReport fills the text in when it sends.
std::map<std::string, std::string> getLibVersionsDeferred();
// The "cURL" text of getLibVersions; loads libcurl.
std::string getCurlVersion();

}  // namespace libqvbase::Versions
