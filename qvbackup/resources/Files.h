#pragma once

#include "Util/Json.h"
#include "resources/Resource.h"

namespace Resources {

// A directory and paths below it, taken from the request as they stand (the
// tool that reads or writes them runs as the target's user). Nothing to
// prepare or clean up; process() reports the paths before it returns.
class Files : public Resource {
public:
    // Throws "Invalid JSON missing: ..." for "/basepath" or "/paths", and the
    // JSON library's type error for a member of the wrong type.
    Files(const json& config, unsigned long jobId, std::string statusName, directions direction);

    const std::string& getBasePath() override { return basePath; }
    // An exception of the callback leaves process() to its caller.
    void process(ProcessCb cb) override;
    void cleanup() override {}
    const std::list<std::string>& getPaths() override { return paths; }

private:
    std::string basePath;
    std::list<std::string> paths;
};

}  // namespace Resources
