#pragma once

// A backup channel run to its report on the worker's loop, for the tests
// with real tools and stores.

#include "BackupTestSupport.h"
#include "channels/Channel.h"

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace backuptest {

class ChannelFixture : public AgentFixture {
public:
    using Make = std::function<std::unique_ptr<Channels::Channel>(const std::string& statusName,
                                                                  Channels::Channel::FinishedCb report)>;

    // Runs kind ("init", "backup", "restore" or "delete") on a new channel
    // from make, with the prepare step its start needs, to its single report;
    // true when that was a success. basePath and paths go to a backup or a
    // restore. A second report fails the test.
    bool operate(const Make& make, const std::string& kind, const json& storage,
                 const std::string& basePath = {}, const std::list<std::string>& paths = {}) {
        start(make, kind, storage, basePath, paths);
        return finish(kind);
    }
    // operate() in two halves, for a test that acts while the channel runs.
    void start(const Make& make, const std::string& kind, const json& storage, const std::string& basePath,
               const std::list<std::string>& paths) {
        reports.clear();
        channel = make("backup." + kind, [this](bool ok, std::optional<bool>) {
            reports.push_back(ok);
            if (onReport) onReport();
        });
        if (kind == "init") {
            channel->prepareInit(storage);
            channel->startInit();
        } else if (kind == "backup") {
            channel->prepareBackup(storage);
            channel->startBackup(basePath, paths);
        } else if (kind == "restore") {
            channel->prepareRestore(storage);
            channel->startRestore(basePath, paths);
        } else {
            channel->prepareDelete(storage);
            channel->startDelete();
        }
    }
    bool finish(const std::string& kind) {
        EXPECT_TRUE(runUntil([&] { return !reports.empty(); }, 120)) << kind;
        runUntil([] { return false; }, 0.3);
        EXPECT_EQ(reports.size(), 1u) << kind;
        return !reports.empty() && reports[0];
    }

    // The checksums of the regular files below tree, by path.
    static std::string sums(const std::string& tree) {
        return runCommand("cd " + tree + " && find . -type f | sort | xargs -d '\\n' sha256sum");
    }

    std::string file(const std::string& name) const { return dir.file(name); }

    std::unique_ptr<Channels::Channel> channel;
    std::vector<bool> reports;
    // Run at each report, once it is counted.
    std::function<void()> onReport;

protected:
    void TearDown() override {
        channel.reset();
        if (workerLoop) AgentFixture::TearDown();
    }
};

}  // namespace backuptest
