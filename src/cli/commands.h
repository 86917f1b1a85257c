// Sub-commands of the nimbrel executable; each returns the process exit code.
#pragma once
#include <string>
#include <vector>

namespace nimbrel::cli {

int serve(const std::vector<std::string>& args);
int anonymize(const std::vector<std::string>& args);
int ner(const std::vector<std::string>& args);
int generate(const std::vector<std::string>& args);
int eval(const std::vector<std::string>& args);
int models(const std::vector<std::string>& args);

}  // namespace nimbrel::cli
