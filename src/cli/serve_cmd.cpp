#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "app/app.h"
#include "cli/commands.h"
#include "core/ner/local_ner.h"

namespace nimbrel::cli {

int serve(const std::vector<std::string>&) {
    // .env next to the program or in a parent folder fills unset variables.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    load_dotenv(ec ? std::filesystem::current_path() : exe.parent_path());
    App app(AppConfig::from_env());
    // The recognizer is built once, at start-up, not on the first document.
    try {
        local_ner::preload();
    } catch (const std::exception& e) {
        spdlog::error("Распознаватель имён не загружен: {}", e.what());
    }
    spdlog::info("Nimbrel: http://{}:{} ({}), временная папка {}", app.config.host, app.config.port,
                 app.config.is_desktop ? "десктоп" : "веб", app.config.temp_dir.string());
    if (!app.listen()) {
        spdlog::error("Не удалось открыть порт {}:{}", app.config.host, app.config.port);
        return 1;
    }
    return 0;
}

}  // namespace nimbrel::cli
