/*
 * Starts the built program through the shell and checks its exit codes and output text. One helper
 * captures standard output alone, for comparing results exactly; another, local to the usage test,
 * merges in the error stream so that messages can be searched. Input reaches the program as a temp
 * file, named as an argument or redirected to standard input.
 */
#include "nimbrel_test_paths.h"
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct RunResult {
    int status;
    std::string out;
};

// The command is a plain shell string with nothing quoted, so arguments and paths must not contain
// spaces or shell characters unless the caller quotes them. Error output is discarded to keep
// messages out of the compared text.
RunResult run(const std::string& args, const std::string& input_file = "") {
    std::string cmd = std::string(NIMBREL_BINARY) + " " + args;
    if (!input_file.empty()) cmd += " < " + input_file;
    cmd += " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The output is read to its end first, so the child cannot block on a full pipe. pclose
    // returns a wait status, and WEXITSTATUS takes the exit code out of it.
    const int st = pclose(p);
    return {WEXITSTATUS(st), out};
}

std::string write_temp(const std::string& name, const std::string& content) {
    const auto path = std::filesystem::temp_directory_path() / name;
    // Binary mode keeps the bytes as given, which matters for the invalid UTF-8 input. The
    // temporary stream closes the file at the end of the statement, before the program is started
    // on it.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

}  // namespace

TEST(Cli, AnonymizeJsonShapeMatchesMaskedText) {
    const std::string text = "Тел. +7 (916) 123-45-67, e-mail ivanov@example.ru.\n\nИванов Иван Иванович.";
    const auto path = write_temp("nimbrel_cli_in.txt", text);
    const auto r = run("anonymize --json " + path);
    ASSERT_EQ(r.status, 0);
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j.contains("entities") && j.contains("masked"));
    // The masked text from the JSON answer is the reference for both plain runs, so all three
    // outputs have to agree byte for byte.
    std::string rebuilt = j["masked"];
    for (const auto& e : j["entities"]) {
        for (const char* k : {"id", "type", "subtype", "text", "role", "confidence", "occurrences", "source", "seq",
                              "status", "corroborated"})
            EXPECT_TRUE(e.contains(k)) << k;
    }
    // the plain mode prints the same masked text, from a file or from stdin
    EXPECT_EQ(run("anonymize " + path).out, rebuilt);
    EXPECT_EQ(run("anonymize -", path).out, rebuilt);
}

TEST(Cli, BadInputIsAnErrorNotACrash) {
    EXPECT_EQ(run("anonymize /nonexistent/file.txt").status, 1);
    // The bytes FF and FE cannot occur in UTF-8, so the file opens and reads but its content is
    // refused. That counts as a failed file, exit code 1, not as a wrong command line.
    const auto bad = write_temp("nimbrel_cli_bad.txt", "\xff\xfe broken");
    EXPECT_EQ(run("anonymize " + bad).status, 1);
    EXPECT_EQ(run("frobnicate").status, 2);
}

// The command line speaks Russian and keeps its exit codes: 0 done, 1 a file failed, 2 a wrong
// command line; every command has a help page with its options and an example.
TEST(Cli, HelpVersionAndUsageErrors) {
    // Messages may go to either stream, so both are merged and the cases need not know which one a
    // command uses.
    auto both = [](const std::string& args) {
        std::string out;
        FILE* p = popen((std::string(NIMBREL_BINARY) + " " + args + " 2>&1").c_str(), "r");
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        return std::make_pair(WEXITSTATUS(pclose(p)), out);
    };
    const auto [vrc, version] = both("--version");
    EXPECT_EQ(vrc, 0);
    EXPECT_EQ(version.rfind("nimbrel ", 0), 0u) << version;

    for (const char* cmd : {"serve", "anonymize", "ner", "eval", "generate", "models"}) {
        SCOPED_TRACE(cmd);
        const auto [rc, page] = both(std::string("help ") + cmd);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(page.find(std::string("Использование: nimbrel ") + cmd), std::string::npos) << page;
        EXPECT_NE(page.find("Примеры:"), std::string::npos) << page;
        EXPECT_NE(page.find("Коды выхода"), std::string::npos) << page;
        // Compares exit code and text together, so the two ways of asking for help cannot drift
        // apart.
        EXPECT_EQ(both(std::string(cmd) + " --help"), both(std::string("help ") + cmd));
    }

    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    const std::string missing = "/nonexistent/nimbrel/file.txt";
    // Each command line is meant to fail for one reason, and the expected phrase confirms which.
    // For example "5x" begins with a digit but is not a number, and a missing input file is the
    // one case that ends with 1, since that command line itself is correct.
    const std::vector<Case> cases = {
        {"", 2, "Использование:"},
        {"frobnicate", 2, "нет такой команды: frobnicate"},
        {"help frobnicate", 2, "нет такой команды: frobnicate"},
        {"anonymize --frob", 2, "неизвестный параметр --frob"},
        {"anonymize --engine cloud -", 2, "без сети работает только --engine none"},
        {"anonymize " + missing, 1, "не удалось прочитать файл"},
        {"eval", 2, "не указана папка корпуса"},
        {"eval /tmp --engine gpt", 2, "движок должен быть none, cloud или local"},
        {"ner only-one.jsonl", 2, "нужны два файла"},
        {"generate --model x --max-tokens 5x hi", 2, "--max-tokens: нужно число"},
        {"generate \"текст\"", 2, "не указана модель"},
        {"models frob", 2, "nimbrel models:"},
        {"serve --port 1", 2, "у команды нет параметров"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto [rc, out] = both(c.args);
        // The merged output is attached to each check, so a failure shows what the program really
        // printed.
        EXPECT_EQ(rc, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("usage:"), std::string::npos) << out;  // no English left
    }
}
