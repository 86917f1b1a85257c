// Command line: nimbrel serve | anonymize | ner | eval | generate | models | help | --version
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/help.h"

// Help and version requests are answered first; otherwise the named command receives the arguments
// after its name, and its return value becomes the exit code.
int main(int argc, char** argv) {
    namespace cli = nimbrel::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << cli::overview();
        return cli::EXIT_USAGE;
    }
    if (args[0] == "-h" || args[0] == "--help") return cli::help({});
    if (args[0] == "--version" || args[0] == "-V") {
        std::cout << cli::version_line() << "\n";
        return cli::EXIT_OK;
    }
    const std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "help") return cli::help(args);
    const cli::CommandHelp* page = cli::find_command(cmd);
    if (!page) {
        std::cerr << "nimbrel: нет такой команды: " << cmd << "\nПодробнее: nimbrel help\n";
        return cli::EXIT_USAGE;
    }
    // Checked before dispatch, so asking for help on "serve" prints its page and starts nothing.
    if (cli::asks_for_help(args)) {
        std::cout << cli::command_page(*page);
        return cli::EXIT_OK;
    }
    // A std::exception thrown by a command becomes one line on stderr and EXIT_FAILED instead of
    // terminating the process.
    try {
        if (cmd == "serve") return cli::serve(args);
        if (cmd == "anonymize") return cli::anonymize(args);
        if (cmd == "ner") return cli::ner(args);
        if (cmd == "eval") return cli::eval(args);
        if (cmd == "generate") return cli::generate(args);
        if (cmd == "models") return cli::models(args);
    } catch (const std::exception& e) {
        std::cerr << "nimbrel " << cmd << ": " << e.what() << "\n";
        return cli::EXIT_FAILED;
    }
    // Reached only by a name that find_command knows but no branch above runs.
    return cli::EXIT_USAGE;
}
