#pragma once

#include <iosfwd>
#include <map>
#include <string>

// Console output for command-line front ends: the locale's character set and
// language, conversion of UTF-8 texts for output, and error lines on standard
// error. For the single thread of a console program: nothing is locked.
class Cli {
public:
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
