#pragma once

#include <string>

// Replaces a file as a whole: the content goes into a new file under a random
// name in the target's directory (created exclusively, never through a
// symbolic link), is synced and then renamed over the target. Readers see the
// complete old or the complete new file.
struct AtomicFile {
    enum class Result { OK, CREATE_FAILED, WRITE_FAILED, RENAME_FAILED };
    Result result = Result::OK;
    int error = 0;         // errno of the failed step
    std::string tempPath;  // the temporary name used

    static AtomicFile write(const std::string& path, const std::string& content);
};
