#pragma once

#include "Util/Json.h"
#include "channels/Channel.h"
#include "resources/Resource.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Jobs {

// The storage channel for "storage"/"type": "tar", "borg" or "restic".
// Throws std::runtime_error "Unsupported storage.type received!" for any
// other type; cacheBaseDir is used by borg only.
std::unique_ptr<Channels::Channel> makeChannel(const std::string& type, const std::string& cacheBaseDir,
                                               uint32_t taskId, const std::string& statusName,
                                               Channels::Channel::FinishedCb finishedCb);

// The source for "target"/"type": "files" or "mysql", built on the "target"
// object. Throws std::runtime_error "Unsupported target.type received!" for
// any other type, and whatever the resource's constructor throws.
std::unique_ptr<Resources::Resource> makeResource(const std::string& type, const json& target,
                                                  uint32_t taskId, const std::string& statusName,
                                                  Resources::Resource::directions direction);

// The resource's cleanup at a job's end; a failure is logged at WARNING, so
// that the job still reports its end.
void cleanupQuietly(Resources::Resource& resource, uint64_t jobId);

// The text of a string member; the JSON library's type error 303 otherwise.
const std::string& stringAt(const json& data, const char* pointer);

}  // namespace Jobs
