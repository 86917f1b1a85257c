// nimbrel generate: one chat turn through the embedded model runtime, for checking a model
// folder (and the tokenizer, with --ids) from outside.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/help.h"
#include "runtime/generate.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "settings/model_catalogue.h"

namespace nimbrel::cli {

namespace {

// A number option's value, or a usage error naming the option.
template <typename T, typename Parse>
T number(const std::string& option, const std::string& value, Parse parse) {
    // The parser reports how many characters it read, and a value counts only if that is all of
    // them: "12x" parses as 12 but stops after 2 of 3 characters. That case and a parser exception
    // both reach the throw below.
    try {
        size_t used = 0;
        const T v = parse(value, &used);
        if (used == value.size()) return v;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(option + ": нужно число, а не «" + value + "»");
}

}  // namespace

// Streams the answer to standard output as it is generated, or with --ids prints one JSON object
// at the end. Progress figures and errors go to the error stream, so they do not mix with either.
int generate(const std::vector<std::string>& args) {
    std::optional<std::string> model, user;
    std::string system;
    long long max_tokens = 512;
    double temperature = 0.0;
    unsigned long long seed = 0;
    bool ids = false;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            // Stays bound to the option while value() moves i on, so messages still name the
            // option and not its value.
            const std::string& a = args[i];
            // Consumes the next argument whatever it looks like, so a value may itself start with
            // dashes.
            auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) throw std::invalid_argument(a + ": нужно значение");
                return args[++i];
            };
            if (a == "--model") model = value();
            else if (a == "--system") system = value();
            else if (a == "--max-tokens")
                max_tokens = number<long long>(a, value(), [](const std::string& v, size_t* n) { return std::stoll(v, n); });
            else if (a == "--temperature")
                temperature = number<double>(a, value(), [](const std::string& v, size_t* n) { return std::stod(v, n); });
            else if (a == "--seed")
                seed = number<unsigned long long>(a, value(), [](const std::string& v, size_t* n) { return std::stoull(v, n); });
            else if (a == "--ids") ids = true;
            else if (a.rfind("--", 0) == 0) throw std::invalid_argument("неизвестный параметр " + a);
            else if (user) throw std::invalid_argument("можно указать только один текст");
            else user = a;
        }
    } catch (const std::exception& e) {
        return usage_error("generate", e.what());
    }
    // Both are optionals, so an empty text given on the command line still counts as given.
    if (!model) return usage_error("generate", "не указана модель (--model)");
    if (!user) return usage_error("generate", "не указан текст");
    if (max_tokens < 0 || temperature < 0) return usage_error("generate", "--max-tokens и --temperature не могут быть отрицательными");

    std::filesystem::path dir = *model;
    // An existing folder wins over the catalogue; only when there is none is the argument looked
    // up as a model id.
    if (!std::filesystem::is_directory(dir)) {
        const auto p = model_catalogue::local_path(*model);  // throws for an unknown id
        // No path means the model is known but not downloaded, which gets its own message and exit
        // code 1.
        if (!p) {
            std::cerr << "Модель " << model_catalogue::label(*model)
                      << " ещё не скачана — откройте настройки локальной обработки и скачайте её.\n";
            return 1;
        }
        dir = *p;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<runtime::Model> m;
    std::unique_ptr<runtime::Tokenizer> tok;
    try {
        m = runtime::Model::load(dir);
        tok = runtime::Tokenizer::load(dir);
    } catch (const std::exception& e) {
        std::cerr << "Не удалось загрузить модель: " << e.what() << "\n";
        return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    // The system text may be empty; the chat rendering is given both parts, and its encoded form
    // is also what --ids prints as prompt_ids.
    const std::vector<int> prompt = tok->encode(runtime::render_chat(system, *user));
    runtime::Sampler sampler(temperature, seed);
    std::vector<int> generated;
    std::string finish;
    std::chrono::steady_clock::time_point first;
    try {
        runtime::generate(*m, *tok, prompt, max_tokens, sampler, [&](const runtime::Piece& p) {
            // Must be tested before the push below, while the list is still empty, to catch the
            // arrival of the first token.
            if (generated.empty()) first = std::chrono::steady_clock::now();
            generated.push_back(p.token);
            // Overwritten by each piece, so the value left is that of the last one.
            finish = p.finish_reason;
            // Flushed per piece so the answer appears while it is being generated.
            if (!ids) std::cout << p.text << std::flush;
            return true;
        });
    } catch (const std::exception& e) {
        std::cerr << "Генерация не удалась: " << e.what() << "\n";
        return 1;
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (ids) {
        // finish_reason is null, not an empty string, when no reason was given.
        nlohmann::ordered_json j{{"prompt_ids", prompt}, {"generated_ids", generated},
                                 {"finish_reason", finish.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(finish)}};
        std::cout << j.dump() << "\n";
    } else {
        std::cout << "\n";
    }
    using secs = std::chrono::duration<double>;
    const double load_s = secs(t1 - t0).count();
    // Without a token, first was never set and the times below would mean nothing.
    if (!generated.empty()) {
        // The prompt time runs from the end of loading to the first token, so it includes
        // tokenizing the prompt.
        const double prompt_s = secs(first - t1).count(), gen_s = secs(t2 - first).count();
        // The first token is counted in the prompt time, so the answer rate uses one fewer: 11
        // tokens with 2 s after the first give 5 per second, and a single token gives 0. The 1e-9
        // floor prevents division by zero.
        std::cerr << "загрузка " << load_s << " с; подсказка " << prompt.size() << " токенов, "
                  << prompt.size() / std::max(prompt_s, 1e-9) << " ток/с; ответ " << generated.size() << " токенов, "
                  << (generated.size() > 1 ? (generated.size() - 1) / std::max(gen_s, 1e-9) : 0.0) << " ток/с\n";
    }
    return 0;
}

}  // namespace nimbrel::cli
