#pragma once

#include "channels/ToolLines.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace Channels {

// The files restic could not read in a backup (its exit 3), taken from the
// error lines that "restic --json backup" writes on stderr, one JSON object a
// line ({"message_type":"error","item":"<path>",...}). Her tree decides the
// names and how many there are: a line longer than maxLineBytes is skipped,
// at most maxNames names (each cut at maxNameBytes, together no more than
// maxBytes as they are shown: the job's status is one packet) are kept, and
// the rest is only counted.
// Loop thread of the channel that reads the tool's stderr.
class ResticUnread {
public:
    static constexpr size_t maxLineBytes = 64 * 1024;
    static constexpr size_t maxNames = 1000;
    static constexpr size_t maxNameBytes = 8192;
    static constexpr size_t maxBytes = 256 * 1024;

    // Bytes as they come from restic's stderr.
    void feed(const char* data, size_t size);
    void clear();

    // One line a file for the job's detail: "<path> (could not be read: not
    // stored)", the path relative to base where it lies below it, escaped;
    // then "... N more files (could not be read: not stored)" for those not
    // named. Where restic named none, one line that says some were not read.
    std::vector<std::string> lines(const std::string& base) const;

private:
    void takeLine(const std::string& line);

    ToolLines input{maxLineBytes};
    std::set<std::string> names;
    // What the names take shown (escaped): each byte may take six.
    size_t shownBytes = 0;
    size_t unnamed = 0;
};

}  // namespace Channels
