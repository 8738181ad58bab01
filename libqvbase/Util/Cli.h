#pragma once

#include "Util/Configuration.h"
#include "Util/Log.h"

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Console output for command-line front ends: the locale's character set and
// language, conversion of UTF-8 texts for output, and error lines on standard
// error; what the daemons' front ends share. For the single thread of a
// console program: nothing is locked.
class Cli {
public:
    // Exit codes of fatal start-up errors (sysexits.h).
    enum ExitCode : int {
        ExitUsage = 64,
        ExitSoftware = 70,
        ExitOsErr = 71,
        ExitCantCreate = 73,
        ExitIoErr = 74,
        ExitTempFail = 75,
        // A configuration a daemon cannot start with: the usage status, one
        // that the units do not restart on.
        ExitConfig = ExitUsage,
    };

    // A daemon's command line as its users see it: texts from the program's
    // own gettext catalogue and its "[ERROR] <program>: <message>" lines.
    class Frontend {
    public:
        // Where the red goes when standard error is a terminal: around
        // "[ERROR]" as a whole, or around the word inside the brackets.
        enum class Red { AroundBrackets, InsideBrackets };

        constexpr Frontend(const char* domain, Red red) : _domain(domain), _red(red) {}

        // The text in the catalogue's language; the text itself without one.
        const char* tr(const char* text) const;
        // The translated format with every "%s" in it replaced by the value
        // (not by printf: the value may hold a percent sign).
        std::string withArg(const char* format, const std::string& value) const;
        // Writes "[ERROR] <program>: <message>" and a line feed to standard
        // error and flushes; ERROR is translated, and coloured as Red says
        // only when standard error is a terminal.
        void error(const std::string& program, const std::string& message) const;
        // Loads the configuration file and checks its "log_level". Returns
        // that level; nullopt with the EMERG line to log in problem (the
        // caller logs it, so the line keeps its own form).
        std::optional<Log::level_t> loadConfiguration(const std::string& path,
                                                      const std::vector<Configuration::cfgItems>& items,
                                                      std::string& problem) const;

    private:
        const char* _domain;
        Red _red;
    };

    // One converter from UTF-8 to a target character set.
    class IConvHandler {
    public:
        // Logs (INFO) and converts nothing when the target is unknown or the
        // converter cannot be opened.
        explicit IConvHandler(std::string charset);
        ~IConvHandler();
        IConvHandler(const IConvHandler&) = delete;
        IConvHandler& operator=(const IConvHandler&) = delete;

        // The converted text; the input unchanged when there is no converter
        // or the input cannot be converted.
        std::string convert(const std::string& text);

    private:
        void* _cd = nullptr;  // iconv_t
    };

    Cli() = delete;

    // Reads character set and language of the locale currently in force.
    static void loadLocale();
    static std::string getCharset();
    static std::string getLanguage();
    // The text in the locale's character set (unchanged for UTF-8).
    static std::string utf8ToLocal(const std::string& text);
    // Writes "Error: <msg>" and a line feed to standard error, the word in
    // red (also into a file or pipe: the form is fixed), and flushes.
    static std::ostream& error(const std::string& msg);
    // How an option getopt did not know shows in an error line: a long
    // option (optopt 0) as its argument without the first dash, a printable
    // letter as is, any other byte as \xNN.
    static std::string unknownOption(int optopt, const char* arg);

    static std::string _charset;
    static std::string _language;
    static bool _initialized;
    static std::map<std::string, IConvHandler> _iconvMap;
};
