#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <iostream>

#include "app/app.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "core/ner/local_ner.h"
#include "settings/local_settings.h"

namespace nimbrel::cli {

namespace {
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
    const int saved = errno;
    (void)!::write(stop_pipe[1], &sig, sizeof sig);
    errno = saved;
}
}  // namespace

int serve(const std::vector<std::string>& args) {
    if (!args.empty()) return usage_error("serve", "у команды нет параметров: " + args[0]);
    // .env next to the program or in a parent folder fills unset variables.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    load_dotenv(ec ? std::filesystem::current_path() : exe.parent_path());
    // The desktop build remembers the user's GigaChat key (credential store) and scope.
    if (const char* desktop = std::getenv("NIMBREL_DESKTOP"); desktop && *desktop) local_settings::export_gigachat_to_env();
    // SIGINT and SIGTERM stop the server so the service ends normally and removes its temporary
    // folder. Any thread may receive them, so the handler only writes to a pipe; a thread of ours
    // reads it and stops the server.
    App app(AppConfig::from_env());
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot create the stop pipe");
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::atomic<bool> listen_done{false};
    std::thread signal_waiter([&app, &listen_done] {
        int sig = 0;
        while (::read(stop_pipe[0], &sig, sizeof sig) < 0 && errno == EINTR) {
        }
        if (sig > 0) {
            spdlog::info("Получен сигнал {}, сервис останавливается", sig);
            // A signal during start-up must still end the service once it listens.
            while (!app.server.is_running() && !listen_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            app.server.stop();
        }
    });
    struct JoinWaiter {
        std::thread& t;
        ~JoinWaiter() {
            // Wakes the waiter when the server ended on its own.
            const int none = 0;
            (void)!::write(stop_pipe[1], &none, sizeof none);
            t.join();
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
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
    const bool listened = app.listen();
    listen_done = true;
    if (!listened) {
        spdlog::error("Не удалось открыть порт {}:{}", app.config.host, app.config.port);
        return 1;
    }
    return 0;
}

}  // namespace nimbrel::cli
