/*
 * Builds what the program says about its commands from one static table. The overview and the
 * pages are made as strings, and help() picks one and writes it to standard output. usage_error()
 * takes the synopsis from the same table and writes to standard error. A renamed command or a new
 * option therefore needs only its table entry changed here for all these texts to follow.
 */
#include "cli/help.h"

#include <algorithm>
#include <iostream>

#include "nimbrel_version.h"

namespace nimbrel::cli {

// Built on the first call and never changed afterwards, so pointers into it stay valid until
// static objects are destroyed at exit. Its order is the order of the lines in overview().
const std::vector<CommandHelp>& COMMANDS() {
    static const std::vector<CommandHelp> commands = {
        {"serve",
         "serve",
         "HTTP-сервис с веб-страницей проверки на http://127.0.0.1:8765 (адрес и порт: NIMBREL_HOST, NIMBREL_PORT).",
         {},
         {"nimbrel serve", "NIMBREL_PORT=9000 nimbrel serve"}},
        {"anonymize",
         "anonymize [ФАЙЛ|-] [--json] [--engine none] [-o ВЫХОД]",
         "Обезличивает документ (TXT или DOCX; «-» или без файла: стандартный ввод) и печатает текст с тегами.",
         {{"ФАЙЛ", "документ .txt (UTF-8) или .docx; «-»: читать стандартный ввод"},
          {"--json", "печатать найденные сущности и обезличенный текст в JSON"},
          {"--engine none", "добавить встроенный распознаватель имён к правилам (без сети)"},
          {"-o, --output ВЫХОД", "записать результат в файл: .docx (DOCX правится на месте) или текст"}},
         {"nimbrel anonymize договор.txt", "nimbrel anonymize --engine none договор.docx -o договор_обезличен.docx",
          "cat письмо.txt | nimbrel anonymize - --json"}},
        {"ner",
         "ner ВХОД.jsonl ВЫХОД.jsonl",
         "Встроенный распознаватель над строками {\"id\",\"text\"}; пишет {\"id\",\"entities\"} со смещениями в символах.",
         {{"ВХОД.jsonl", "по одному JSON-объекту {\"id\", \"text\"} в строке"},
          {"ВЫХОД.jsonl", "куда записать найденные имена, места и организации"}},
         {"nimbrel ner тексты.jsonl сущности.jsonl"}},
        {"eval",
         "eval ПАПКА_КОРПУСА [--engine none|cloud|local] [--model M] [--rules all|six] [-v] [--extras]",
         "Качество обезличивания на размеченном корпусе (docs/ и gold/): утечка, полнота, точность, нарушения.",
         {{"--engine none|cloud|local", "движок извлечения (по умолчанию none)"},
          {"--model M", "модель для движков cloud и local"},
          {"--rules all|six", "все правила (по умолчанию) или только шесть первых детекторов"},
          {"-v, --verbose", "перечислить каждый пропуск и каждое нарушение"},
          {"--extras", "перечислить скрытое вне персональных данных"}},
         {"nimbrel eval tests/corpus", "nimbrel eval tests/corpus2 -v"}},
        {"generate",
         "generate --model ПАПКА_ИЛИ_ID [--system ТЕКСТ] [--max-tokens N] [--temperature T] [--seed S] [--ids] \"текст\"",
         "Один ответ встроенной модели (для проверки папки модели и токенизатора).",
         {{"--model ПАПКА_ИЛИ_ID", "папка модели MLX или id из каталога (nimbrel models)"},
          {"--system ТЕКСТ", "системная реплика; без неё подсказка собирается без системной реплики"},
          {"--max-tokens N", "наибольшая длина ответа в токенах (по умолчанию 512)"},
          {"--temperature T", "температура выборки; 0 (по умолчанию): жадный выбор"},
          {"--seed S", "зерно генератора случайных чисел"},
          {"--ids", "печатать номера токенов подсказки и ответа"}},
         {"nimbrel generate --model qwen3-1.7b \"Привет\""}},
        {"models",
         "models | models download [ID]",
         "Каталог встроенных моделей и их состояние («скачана» или «не скачана»); download скачивает модель.",
         {{"download [ID]", "скачать модель каталога (по умолчанию рекомендуемую) с индикатором хода"}},
         {"nimbrel models", "nimbrel models download qwen3-1.7b"}},
        {"help", "help [КОМАНДА]", "Справка по командам.", {}, {"nimbrel help anonymize"}},
    };
    return commands;
}

// Matches the whole name, case included. The pointer leads into the static table, so the caller
// must not delete it; an unknown name gives null.
const CommandHelp* find_command(const std::string& name) {
    for (const auto& c : COMMANDS())
        if (c.name == name) return &c;
    return nullptr;
}

std::string version_line() { return std::string("nimbrel ") + NIMBREL_VERSION; }

namespace {

// Characters, not bytes, so Cyrillic flags line up.
size_t display_width(const std::string& s) {
    size_t n = 0;
    // A UTF-8 continuation byte has the form 10xxxxxx, so the mask leaves 0x80 and it adds
    // nothing. ФАЙЛ takes 8 bytes but counts as 4.
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

// The numbers are plain text here, so they have to be kept equal to the EXIT_ constants by hand.
std::string exit_codes() {
    return "Коды выхода: 0 — готово; 1 — документ, файл или модель не обработаны; 2 — неверная командная строка.\n";
}

}  // namespace

std::string overview() {
    std::string out = "Nimbrel: обезличивание юридических документов.\n\nИспользование:\n";
    for (const auto& c : COMMANDS()) out += "  nimbrel " + c.synopsis + "\n";
    // --version is not in the table, so its line is added separately.
    out += "  nimbrel --version\n\n";
    out += "Справка по команде: nimbrel help КОМАНДА или nimbrel КОМАНДА --help.\n";
    out += exit_codes();
    return out;
}

std::string command_page(const CommandHelp& c) {
    std::string out = "Использование: nimbrel " + c.synopsis + "\n\n" + c.summary + "\n";
    if (!c.options.empty()) {
        size_t width = 0;
        // The widest flag must be known before the first line is written, and it keeps the padding
        // below from going under zero. In eval the widest is --engine none|cloud|local with 25
        // characters, so --model M with 9 gets 25 - 9 + 2 = 18 spaces.
        for (const auto& o : c.options) width = std::max(width, display_width(o.flag));
        out += "\nПараметры:\n";
        for (const auto& o : c.options)
            out += "  " + o.flag + std::string(width - display_width(o.flag) + 2, ' ') + o.text + "\n";
    }
    if (!c.examples.empty()) {
        out += "\nПримеры:\n";
        for (const auto& e : c.examples) out += "  " + e + "\n";
    }
    out += "\n" + exit_codes();
    return out;
}

int help(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cout << overview();
        return EXIT_OK;
    }
    // The null test comes first, so c is not read for an unknown name. Only a single known name
    // gets a page; the rest falls through to exit code 2.
    if (const CommandHelp* c = find_command(args[0]); c && args.size() == 1) {
        std::cout << command_page(*c);
        return EXIT_OK;
    }
    return usage_error("help", "нет такой команды: " + args[0]);
}

bool asks_for_help(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "-h" || a == "--help") return true;
    return false;
}

int usage_error(const std::string& command, const std::string& message) {
    std::cerr << "nimbrel " << command << ": " << message << "\n";
    if (find_command(command)) std::cerr << "Использование: nimbrel " << find_command(command)->synopsis << "\n";
    // The parentheses are needed because << binds tighter than ?:. For ner the hint ends in
    // "nimbrel help ner"; an unknown name is left out since it has no page.
    std::cerr << "Подробнее: nimbrel help" << (find_command(command) && command != "help" ? " " + command : "") << "\n";
    return EXIT_USAGE;
}

}  // namespace nimbrel::cli
