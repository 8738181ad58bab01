#include "channels/Channel.h"

#include "QvcpExceptionGuard.h"
#include "guards/RestorePlacing.h"
#include "guards/RestoreStaging.h"

namespace Channels {

std::unique_ptr<RestorePlacing> Channel::placeOffLoop(
    EventLoop& loop, std::unique_ptr<RestoreStaging>& staging, std::function<void(const std::string&)> failed,
    std::function<void(bool, const std::string&)> then) const {
    return placeRestoredOffLoop(loop, staging,
                                guardJobCallback(jobId, statusName, std::move(failed), std::move(then)));
}

std::unique_ptr<RestorePlacing> Channel::placeOffLoop(EventLoop& loop,
                                                      std::unique_ptr<RestoreStaging>& staging,
                                                      const bool& reported, FinishedCb finish) {
    auto failed = [this, finish](const std::string& text) {
        error = text;
        finish(false, false);
    };
    return placeOffLoop(loop, staging, failed,
                        [this, &reported, finish](bool placed, const std::string& why) {
                            if (!placed && !reported) error = why;
                            finish(placed, placed ? std::nullopt : std::optional<bool>(false));
                        });
}

}  // namespace Channels
