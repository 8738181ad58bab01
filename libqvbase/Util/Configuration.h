#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A daemon's configuration file: lines of "name = value", '#' comment lines,
// values optionally in double quotes. The program declares its directives
// with defaults; a successful load replaces the process-wide table that
// `cfg` points to. No locking: load on the main thread before other threads
// exist; afterwards any thread may read.
class Configuration {
public:
    struct cfgItems {
        std::string name;
        std::string defaultValue;
        uint32_t reserved;  // kept with the rules, not interpreted
        bool multiple;      // collect every value instead of keeping the last
    };
    struct ConfigurationValues {
        std::string value;
    };
    struct ConfigurationData {
        bool isDefault;
        bool multiple;
        std::vector<ConfigurationValues> values;  // never empty
    };

    // Parses the file into a new table and, on success, makes it the
    // process-wide one and remembers file and directives for reload. On
    // failure returns false with getLastError() set and keeps everything as
    // it was. Throws std::runtime_error when the directory of a relative
    // base_path cannot be resolved (nothing changes then either).
    static bool load(const std::string& filename, const std::vector<cfgItems>& items, bool ignoreUnknown);
    // load() again with the last successfully loaded file and directives;
    // false before any successful load.
    static bool reload();
    // Parses into this table; see load() for failures.
    bool loadFile(const std::string& filename, const std::vector<cfgItems>& items);

    // The first value of a directive. Throws std::runtime_error for an
    // undeclared name. The reference lasts until the next successful load.
    const std::string& operator[](const char* name) const;
    // Whether the file gave the directive a value (false for a default and
    // for an undeclared name).
    bool isSet(const char* name) const;
    // All values of a directive in file order; empty for an undeclared name.
    std::vector<std::string> getStringList(const char* name) const;
    // The most recent failure; a success does not clear it.
    static const std::string& getLastError() { return _lastError; }

    static Configuration _empty;
    static std::string _filename;
    static std::vector<cfgItems> _rules;
    static std::string _lastError;
    static bool _ignoreUnknown;

private:
    std::map<std::string, ConfigurationData> _data;
};

// The process-wide table of the last successful load.
extern const Configuration* const cfg;
