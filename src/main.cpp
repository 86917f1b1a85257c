// Command line: nimbrel serve | anonymize FILE | ner IN OUT | eval CORPUS_DIR
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::cout << "usage: nimbrel serve\n"
                     "       nimbrel anonymize [FILE|-] [--json] [--engine none] [-o OUT.docx]\n"
                     "       nimbrel ner IN.jsonl OUT.jsonl\n"
                     "       nimbrel eval CORPUS_DIR [--engine none|cloud|local] [--model M] [--rules all|six] [-v] [--extras]\n"
                     "       nimbrel generate --model DIR_OR_ID [--system TEXT] [--max-tokens N] [--temperature T]"
                     " [--seed S] [--ids] \"user text\"\n"
                     "       nimbrel models\n"
                     "       nimbrel models download [ID]\n";
        return args.empty() ? 2 : 0;
    }
    const std::string cmd = args[0];
    args.erase(args.begin());
    try {
        if (cmd == "serve") return nimbrel::cli::serve(args);
        if (cmd == "anonymize") return nimbrel::cli::anonymize(args);
        if (cmd == "ner") return nimbrel::cli::ner(args);
        if (cmd == "eval") return nimbrel::cli::eval(args);
        if (cmd == "generate") return nimbrel::cli::generate(args);
        if (cmd == "models") return nimbrel::cli::models(args);
    } catch (const std::exception& e) {
        std::cerr << "nimbrel: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "nimbrel: unknown command " << cmd << "\n";
    return 2;
}
