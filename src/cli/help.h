// What the command line says about itself: the version, one page of help per command (a line
// per option and an example), and usage errors in one shape with exit code 2.
#pragma once
#include <string>
#include <vector>

namespace nimbrel::cli {

// Exit codes of every command.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // a document, file or model failed
inline constexpr int EXIT_USAGE = 2;   // the command line itself is wrong

struct OptionHelp {
    std::string flag;  // "-o, --output FILE"
    std::string text;
};

struct CommandHelp {
    std::string name;
    std::string synopsis;  // after "nimbrel "
    std::string summary;
    std::vector<OptionHelp> options;
    std::vector<std::string> examples;
};

const std::vector<CommandHelp>& COMMANDS();
const CommandHelp* find_command(const std::string& name);

// "nimbrel 1.2.0"
std::string version_line();
// The overview: every command with its synopsis and the exit codes.
std::string overview();
// One command's page.
std::string command_page(const CommandHelp& c);

// `nimbrel help [COMMAND]`
int help(const std::vector<std::string>& args);
// True when the arguments ask for the command's page (-h or --help anywhere).
bool asks_for_help(const std::vector<std::string>& args);
// Prints "nimbrel COMMAND: message" and where to read more on standard error; returns EXIT_USAGE.
int usage_error(const std::string& command, const std::string& message);

}  // namespace nimbrel::cli
