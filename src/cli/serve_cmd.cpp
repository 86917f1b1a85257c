#include <spdlog/spdlog.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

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
    // SIGINT and SIGTERM stop the server so the service ends normally and removes its temporary
    // folder; every thread started from here on inherits the blocked mask, one thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    App app(AppConfig::from_env());
    std::thread signal_waiter([&app, stop_signals] {
        int sig = 0;
        if (sigwait(&stop_signals, &sig) == 0 && sig != 0) {
            spdlog::info("Получен сигнал {}, сервис останавливается", sig);
            app.server.stop();
        }
    });
    struct JoinWaiter {
        std::thread& t;
        ~JoinWaiter() {
            // Wakes the waiter if the server ended on its own; a second signal is harmless.
            pthread_kill(t.native_handle(), SIGTERM);
            t.join();
        }
    } join_waiter{signal_waiter};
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
