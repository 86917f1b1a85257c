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

RunResult run(const std::string& args, const std::string& input_file = "") {
    std::string cmd = std::string(NIMBREL_BINARY) + " " + args;
    if (!input_file.empty()) cmd += " < " + input_file;
    cmd += " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    return {WEXITSTATUS(st), out};
}

std::string write_temp(const std::string& name, const std::string& content) {
    const auto path = std::filesystem::temp_directory_path() / name;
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
    const auto bad = write_temp("nimbrel_cli_bad.txt", "\xff\xfe broken");
    EXPECT_EQ(run("anonymize " + bad).status, 1);
    EXPECT_EQ(run("frobnicate").status, 2);
}
