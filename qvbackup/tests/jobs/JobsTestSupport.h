#pragma once

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "jobs/Job.h"
#include "jobs/JobManagement.h"
#include "support/TestSupport.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace backuptest {

// What the worker's command handler does with one "backup.<kind>" command:
// the job is built, registered and started; the command is answered with the
// running job's record, with the failed start's record, or with the error
// record of a request the job refused. Answers go to the agent like the
// jobs' own status packets, under the same task id.
template <class JobT>
void runCommand(const std::string& kind, uint32_t taskId, const json& request) {
    auto answer = [&](const json& data) {
        QvcpPacket packet("backup." + kind + ".status", data, 1);
        packet.setTaskId(taskId);
        agentClient->send(packet, true);
    };
    auto errorRecord = [](const std::exception& e) {
        return json{{"running", false}, {"success", false}, {"detail", e.what()}};
    };
    std::unique_ptr<Jobs::Job> job;
    try {
        job = std::make_unique<JobT>(taskId, request);
    } catch (const std::exception& e) {
        answer(errorRecord(e));
        return;
    }
    Jobs::Job* started = job.get();
    JobManagement::activeJobs.push_back(std::move(job));
    try {
        if (started->start()) {
            if (started->isRunning()) answer(started->getResult());
            return;
        }
        answer(started->getResult());
    } catch (const std::exception& e) {
        answer(errorRecord(e));
    }
    JobManagement::remove(started);
}

// The pid of this process's child whose argv[0] is exactly `name` (or, with
// `part`, whose command line, words joined by spaces, contains `name`), or
// -1. Children only: other tests on the host run tools of the same names.
inline pid_t findByArgv0(const std::string& name, bool part = false) {
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    pid_t pidFound = -1;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string stat = qvtest::readFile("/proc/" + std::string(entry->d_name) + "/stat");
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || atol(stat.c_str() + nameEnd + 4) != long(getpid())) continue;
        std::string cmdline = qvtest::readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        bool found = false;
        if (part) {
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            found = cmdline.find(name) != std::string::npos;
        } else {
            found = cmdline.substr(0, cmdline.find('\0')) == name;
        }
        if (found) {
            pidFound = pid_t(pid);
            break;
        }
    }
    closedir(proc);
    return pidFound;
}

// Forgets every job, as the end of the worker process would.
inline void dropAllJobs() {
    JobManagement::activeJobs.clear();
    JobManagement::finishedJobs.clear();
    JobManagement::shutdown();
}

}  // namespace backuptest
