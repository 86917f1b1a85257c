// nimbrel models: the embedded-model catalogue; nimbrel models download [ID]: fetch one model,
// with a progress bar on a terminal and plain lines otherwise (logs, pipes).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>

#include "cli/commands.h"
#include "cli/help.h"
#include "settings/model_catalogue.h"

namespace nimbrel::cli {

namespace {

namespace mc = model_catalogue;

size_t display_width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Text as wide as the column or wider still gets one space, so neighbouring columns never touch.
// Размер is 12 bytes but 6 characters, so at width 10 it gets 4 spaces.
std::string pad(const std::string& s, size_t width) {
    const size_t w = display_width(s);
    return w >= width ? s + " " : s + std::string(width - w, ' ');
}

// Megabytes of 10^6 bytes, rounded to nearest (ties to even).
long long megabytes(std::uint64_t bytes) { return static_cast<long long>(std::nearbyint(bytes / 1e6)); }

int list() {
    const std::string def = mc::default_model_id();
    // The two leading spaces match the marker column, which holds a star for the default model.
    std::cout << "  " << pad("ID", 20) << pad("Название", 28) << pad("Размер", 10) << "Состояние\n";
    for (const auto& item : mc::list_models()) {
        char size[32];
        std::snprintf(size, sizeof size, "%.1f ГБ", item.size_gb);
        std::cout << (item.id == def ? "* " : "  ") << pad(item.id, 20) << pad(item.label, 28) << pad(size, 10)
                  << (item.downloaded ? "скачана" : "не скачана") << "\n";
    }
    std::cout << "\n* модель по умолчанию\n";
    return 0;
}

int download(const std::string& id) {
    const bool tty = ::isatty(STDOUT_FILENO);
    std::mutex mu;
    bool bar_open = false;
    // Captures locals by reference, so it must not be called after this function has ended. The
    // lock keeps each report whole and guards bar_open if reports come from several threads.
    auto report = [&](std::uint64_t done, std::uint64_t total) {
        std::lock_guard<std::mutex> lock(mu);
        // The cap keeps percent within 0 to 100, so neither part of the bar gets a negative
        // length: 1200 of 1000 shows as 1000 and 100%. A zero total gives 0% and no division by
        // zero.
        const std::uint64_t shown = total > 0 && done > total ? total : done;  // older blobs count too
        const int percent = total > 0 ? static_cast<int>(std::nearbyint(100.0 * shown / total)) : 0;
        if (tty) {
            constexpr int WIDTH = 30;
            // Integer division rounds down: 50% fills 15 of 30 cells, 99% fills 29.
            const int filled = percent * WIDTH / 100;
            std::cout << "\r[" << std::string(filled, '#') << std::string(WIDTH - filled, '-') << "] " << percent
                      << "%  " << megabytes(shown) << " / " << megabytes(total) << " МБ" << std::flush;
            bar_open = true;
        } else {
            std::cout << "Загружено " << megabytes(shown) << " из " << megabytes(total) << " МБ (" << percent << "%)"
                      << std::endl;
        }
    };
    if (!tty) std::cout << "Загрузка модели " << mc::label(id) << std::endl;
    try {
        mc::download(report, id);
    } catch (...) {
        // Ends an open bar line so that later output starts on its own line, then passes the same
        // exception on to the caller.
        std::lock_guard<std::mutex> lock(mu);
        if (bar_open) std::cout << "\n";
        throw;
    }
    if (bar_open) std::cout << "\n";
    const auto path = mc::local_path(id);
    std::cout << "Модель " << mc::label(id) << " загружена: " << (path ? path->string() : std::string("?")) << "\n";
    return 0;
}

}  // namespace

int models(const std::vector<std::string>& args) {
    if (args.empty()) return list();
    if (args[0] == "download" && args.size() <= 2) return download(args.size() == 2 ? args[1] : mc::DEFAULT_MODEL_ID);
    return usage_error("models", "лишние или неизвестные параметры");
}

}  // namespace nimbrel::cli
