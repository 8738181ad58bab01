/*
 * Copies the base directory and the paths out of the request and, with nothing to prepare, reports
 * that same list as a success, for backup and restore alike.
 */
#include "resources/Files.h"

#include "RequestHelpers.h"

namespace Resources {

Files::Files(const json& config, unsigned long jobId, std::string statusName, directions direction)
    : Resource(jobId, std::move(statusName), direction) {
    requireJsonPointers(config, {json::json_pointer("/basepath"), json::json_pointer("/paths")});
    basePath = config["basepath"].get<std::string>();
    paths = config["paths"].get<std::list<std::string>>();
}

void Files::process(ProcessCb cb) {
    processCb = std::move(cb);
    processCb(true, paths);
}

}  // namespace Resources
