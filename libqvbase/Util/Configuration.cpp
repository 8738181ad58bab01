/*
 * Builds each new configuration in a separate object and swaps it into the process-wide table once
 * parsing has succeeded. loadFile seeds the map with the declared defaults, overwrites them line
 * by line from the file and finally makes base_path absolute. Lookups read the map through cfg,
 * whose address stays the same across reloads while the strings behind it are replaced.
 */
#include "Util/Configuration.h"

#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <libgen.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

Configuration Configuration::_empty;
std::string Configuration::_filename;
std::vector<Configuration::cfgItems> Configuration::_rules;
std::string Configuration::_lastError;
bool Configuration::_ignoreUnknown = false;

// Until the first successful load the table has no keys, so operator[] throws for whatever name is
// asked.
const Configuration* const cfg = &Configuration::_empty;

namespace {

// getline allocates and grows data with malloc and realloc, so free() must release it. Do not copy
// an object: both copies would free the same buffer.
struct LineBuffer {
    char* data = nullptr;
    size_t size = 0;
    ~LineBuffer() { free(data); }
};

// Directory part as dirname(3) gives it: "." when there is no slash.
std::string directoryPart(const std::string& path) {
    // dirname may write into its argument and return a pointer into it, so it gets a copy; the
    // result becomes a std::string before that copy goes away.
    std::string copy = path;
    return dirname(copy.data());
}

}  // namespace

bool Configuration::load(const std::string& filename, const std::vector<cfgItems>& items,
                         bool ignoreUnknown) {
    // Set before parsing because loadFile reads it from here.
    _ignoreUnknown = ignoreUnknown;
    Configuration fresh;
    if (!fresh.loadFile(filename, items)) return false;
    _empty._data.swap(fresh._data);
    // The arguments may be _filename and _rules themselves (reload).
    if (&filename != &_filename) _filename = filename;
    if (&items != &_rules) _rules = items;
    return true;
}

bool Configuration::reload() {
    return load(_filename, _rules, _ignoreUnknown);
}

bool Configuration::loadFile(const std::string& filename, const std::vector<cfgItems>& items) {
    // All declared names are in the map before the first line is read, so a name not found while
    // parsing is an unknown directive. The seeded value also lets front() be used without a check.
    for (const auto& item : items)
        _data[item.name] = ConfigurationData{true, item.multiple, {ConfigurationValues{item.defaultValue}}};

    FileUtil::FilePtr file(fopen(filename.c_str(), "re"));
    if (!file) {
        _lastError = strerror(errno);
        return false;
    }

    LineBuffer buf;
    unsigned lineNo = 0;
    for (;;) {
        // Cleared so that a read error that leaves errno alone is reported as EIO rather than as
        // some earlier failure.
        errno = 0;
        ssize_t len = getline(&buf.data, &buf.size, file.get());
        if (len < 0) {
            // A read error (a directory, an I/O error) is not the end of the file.
            if (ferror(file.get())) {
                _lastError = strerror(errno ? errno : EIO);
                return false;
            }
            break;
        }
        ++lineNo;
        // Taking the length from getline keeps a null byte from cutting the line short.
        std::string line(buf.data, static_cast<size_t>(len));
        StringUtil::triml(line);
        if (line.empty() || line[0] == '#') continue;

        // The first '=' splits the line, so "url = a=b" has the value "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            _lastError = "line " + std::to_string(lineNo) + ": syntax error (no '=' sign)";
            return false;
        }
        if (eq == 0) {
            _lastError = "line " + std::to_string(lineNo) + ": syntax error";
            return false;
        }
        std::string name = line.substr(0, eq);
        StringUtil::trimr(name);
        auto it = _data.find(name);
        if (it == _data.end()) {
            if (_ignoreUnknown) continue;
            _lastError = "line " + std::to_string(lineNo) + ": unknown configuration directive " + name;
            return false;
        }
        std::string value = line.substr(eq + 1);
        StringUtil::trim(value);
        // The size test keeps a lone quote character from counting as both the opening and the
        // closing one. One pair is removed, after trimming, so spaces inside the quotes survive.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);

        ConfigurationData& data = it->second;
        // The first value in the file replaces the default instead of joining it. With "a = 1"
        // followed by "a = 2", a multiple directive ends as {1, 2} and a single one as 2.
        if (data.isDefault) {
            data.values.front().value = std::move(value);
            data.isDefault = false;
        } else if (data.multiple) {
            data.values.push_back(ConfigurationValues{std::move(value)});
        } else {
            data.values.front().value = std::move(value);
        }
    }

    auto base = _data.find("base_path");
    if (base == _data.end()) {
        QV_LOG(Log::ERR, Log::Category::Default, "Configuration directive 'base_path' not found");
        base = _data.emplace("base_path", ConfigurationData{true, false, {ConfigurationValues{""}}}).first;
    }
    std::string& basePath = base->second.values.front().value;
    // An absolute path is kept as it is. Otherwise the last component is dropped and the rest
    // resolved: with working directory /opt and no symbolic links, "etc/qv" becomes "/opt/etc" and
    // an empty value becomes "/opt".
    if (basePath.empty() || basePath[0] != '/') {
        std::string dir = directoryPart(basePath);
        char resolved[PATH_MAX];
        if (!realpath(dir.c_str(), resolved))
            throw std::runtime_error("realpath(" + dir + ") failed: " + strerror(errno));
        basePath = resolved;
    }
    return true;
}

const std::string& Configuration::operator[](const char* name) const {
    auto it = _data.find(name);
    if (it == _data.end())
        throw std::runtime_error(std::string("Invalid configuration key requested (") + name + ")!");
    return it->second.values.front().value;
}

bool Configuration::isSet(const char* name) const {
    auto it = _data.find(name);
    return it != _data.end() && !it->second.isDefault;
}

std::vector<std::string> Configuration::getStringList(const char* name) const {
    std::vector<std::string> out;
    auto it = _data.find(name);
    if (it == _data.end()) return out;
    out.reserve(it->second.values.size());
    for (const auto& v : it->second.values) out.push_back(v.value);
    return out;
}
