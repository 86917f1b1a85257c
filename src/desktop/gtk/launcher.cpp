#include "desktop/gtk/launcher.h"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "core/ner/local_ner.h"
#include "desktop/gtk/platform.h"
#include "desktop/gtk/window.h"
#include "desktop/hotkeys.h"
#include "desktop/launcher_env.h"
#include "settings/permissions.h"
#include "nimbrel_desktop_config.h"
#include "settings/local_settings.h"

namespace nimbrel::desktop {

int run_launcher(int argc, char** argv) {
    int port = 0;
    try {
        port = port_from_env();
    } catch (const std::exception& e) {
        std::cerr << "nimbrel-desktop: " << e.what() << "\n";
        return 2;
    }
    // 1. Desktop defaults first, so the service's own start-up (and the .env file, which only
    //    fills unset variables) sees them.
    set_env_defaults(NIMBREL_TELEMETRY_URL_DEFAULT, NIMBREL_TELEMETRY_TOKEN_DEFAULT);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    load_dotenv(ec ? std::filesystem::current_path() : exe.parent_path());
    // The user's stored GigaChat key (credential store) and scope, unless the environment has them.
    local_settings::export_gigachat_to_env();

    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "nimbrel-desktop: нет графического дисплея (DISPLAY)\n";
        return 1;
    }
    g_set_prgname("nimbrel");
    g_set_application_name("Nimbrel");

    AppConfig config = AppConfig::from_env();
    config.host = HOST;
    config.port = port;
    auto app = std::make_unique<App>(std::move(config));
    try {
        local_ner::preload();
    } catch (const std::exception& e) {
        spdlog::error("Распознаватель имён не загружен: {}", e.what());
    }

    // 2. The service on a background thread.
    std::thread server([&app] {
        if (!app->listen()) spdlog::error("Не удалось открыть порт {}:{}", app->config.host, app->config.port);
    });

    // 3. The window opens whatever the wait says: another program may hold the port.
    if (!wait_until_ready(HOST, port)) spdlog::warn("Сервис не ответил за 10 секунд на {}:{}", HOST, port);

    // 4. Clipboard hotkeys; their start notification waits for the event loop.
    GtkPlatform platform;
    hotkeys::Service hotkey_service(platform);
    auto listener = hotkey_service.start(global_keys_available() ? x11_listener_factory() : hotkeys::ListenerFactory{},
                                         LISTENER_NAME);

    // 5. The window with its bridge.
    WindowOptions options;
    options.page_url = "http://" + std::string(HOST) + ":" + std::to_string(port) + "/";
    options.website_root = NIMBREL_WEBSITE_ROOT;
    auto window = std::make_unique<MainWindow>(options);
    g_signal_connect(window->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // 6. The once-per-installation permission prompt, on a timer thread of its own.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        try {
            permissions::first_run_prompt();
        } catch (const std::exception& e) {
            spdlog::error("Не удалось показать запрос разрешений при первом запуске: {}", e.what());
        }
    }).detach();

    // 7. The event loop until the window closes.
    gtk_main();

    store_clipboard();  // a masked text stays pasteable after exit where a clipboard manager runs
    listener.reset();
    app->server.stop();
    if (server.joinable()) server.join();
    return 0;
}

}  // namespace nimbrel::desktop
