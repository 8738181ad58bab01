/*
 * Hands a restore's staged tree to a RestorePlacing, either to move it into place or to remove it.
 * Both routes pass their callbacks through guardJobCallback with the job's id and status name. The
 * reporting placeOffLoop only builds two callbacks for the general one, and both end in finish.
 */
#include "channels/Channel.h"

#include "QvcpExceptionGuard.h"
#include "guards/RestorePlacing.h"
#include "guards/RestoreStaging.h"

#include <system_error>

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
    // Holds its own copy of finish, as the callback below does, because either may run after this
    // call has returned.
    auto failed = [this, finish](const std::string& text) {
        error = text;
        finish(false, false);
    };
    // reported is captured by reference and read only when the move ends, so a report made
    // meanwhile keeps its error text; the flag must outlive this callback.
    return placeOffLoop(loop, staging, failed,
                        [this, &reported, finish](bool placed, const std::string& why) {
                            if (!placed && !reported) error = why;
                            finish(placed, placed ? std::nullopt : std::optional<bool>(false));
                        });
}

bool Channel::removeOffLoop(EventLoop& loop, std::unique_ptr<RestoreStaging>& staging,
                            std::unique_ptr<RestorePlacing>& placing, std::function<void()> report) const {
    if (!staging) return false;
    // A removal that cannot finish is logged, and the job's record keeps
    // the directory; the outcome the job reports stays its own.
    auto then = [report = std::move(report)](bool, const std::string&) { report(); };
    try {
        // What report throws is logged; the job has reported already.
        placing = std::make_unique<RestorePlacing>(
            loop, std::move(staging),
            guardJobCallback(
                jobId, statusName, [](const std::string&) {}, std::move(then)),
            RestorePlacing::Step::Remove);
    } catch (const std::system_error& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] %s", jobId, e.what());
        // The assignment never ran, so placing is unchanged, and report went into the dropped
        // callback: only the caller can still report.
        return false;
    }
    return true;
}

}  // namespace Channels
