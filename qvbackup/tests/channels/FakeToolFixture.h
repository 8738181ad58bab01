#pragma once

#include "BackupTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace backuptest {

struct Report {
    bool ok;
    std::optional<bool> permanent;
    std::string error;
};

// The agent fixture with the stand-in tool installed as `tool` first on the
// PATH, and directories any user may use: run, known, base.
class FakeToolFixture : public AgentFixture {
protected:
    explicit FakeToolFixture(std::string tool) : tool(std::move(tool)) {}
    void SetUp() override {
        AgentFixture::SetUp();
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"bin", "run", "known", "base"}) {
            std::filesystem::create_directory(dir.file(d));
            chmod(dir.file(d).c_str(), 0777);
        }
        std::filesystem::copy_file(FAKE_RESTIC, dir.file("bin/" + tool));
        const char* old = getenv("PATH");
        oldPath = old ? old : "";
        setenv("PATH", (dir.file("bin") + ":" + oldPath).c_str(), 1);
        resetCalls();
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        AgentFixture::TearDown();
    }
    void fake(const json& behaviour) {
        std::filesystem::remove(dir.file("bin/once.done"));
        std::ofstream(dir.file("bin/fake.json")) << behaviour.dump();
    }
    // Runs as other users append too.
    void resetCalls() {
        std::filesystem::remove(base() + "/.fake-calls");
        std::filesystem::remove(dir.file("bin/calls"));
        std::ofstream(dir.file("bin/calls")).close();
        chmod(dir.file("bin/calls").c_str(), 0666);
    }
    std::vector<json> calls() {
        std::vector<json> out;
        std::ifstream in(dir.file("bin/calls"));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        // A contained restore's, moved into the target with what it restored.
        std::ifstream restored(base() + "/.fake-calls");
        for (std::string line; std::getline(restored, line);) out.push_back(json::parse(line));
        return out;
    }
    // Runs the loop until the first report, then a little longer so that a
    // second one would show.
    void settle(double limit = 60.0) {
        runUntil([&] { return !reports.empty(); }, limit);
        runUntil([] { return false; }, 0.3);
    }
    std::string base() { return dir.file("base"); }

    std::string tool;
    std::string oldPath;
    std::vector<Report> reports;
};

// A /proc status line with the same id in all four places.
inline std::string idLine(const char* key, uint32_t id) {
    std::string s = std::to_string(id);
    return std::string(key) + "\t" + s + "\t" + s + "\t" + s + "\t" + s;
}

}  // namespace backuptest
