#include "settings/local_settings.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "settings/credential_store.h"
#include "settings/model_catalogue.h"

namespace nimbrel::local_settings {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::mutex update_mutex;  // one update at a time in this process; the lock file covers others

void log_store_unreachable(const std::string& why) {
    // load runs on every settings read; one warning per process is enough.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        auto logger = spdlog::get("nimbrel");
        if (logger) logger->warn("Хранилище паролей недоступно, ключ GigaChat не прочитан: {}", why);
    }
}

ojson _read_file() {
    std::ifstream in(settings_path(), std::ios::binary);
    if (!in) return ojson::object();
    std::stringstream buf;
    buf << in.rdbuf();
    ojson data = ojson::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    if (!data.is_object()) return ojson::object();
    return data;
}

std::string errno_text(int err) { return std::strerror(err); }

// Holds the cross-process lock of the settings folder while alive.
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir) {
        fd_ = ::open((dir / "settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

fs::path _ensure_folder() {
    const fs::path dir = settings_path().parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw SettingsError("Не удалось создать папку настроек " + dir.string() + ": " + ec.message());
    // The folder holds the user's choices and model files: private to the user.
    if (::chmod(dir.c_str(), 0700) != 0)
        throw SettingsError("Не удалось закрыть доступ к папке настроек " + dir.string() + ": " + errno_text(errno));
    return dir;
}

// The whole file is written under a temporary name in the same folder and renamed over the old
// one, so a crash leaves either the old or the new file, never half of one.
void _write_file(const fs::path& dir, const ojson& data) {
    const std::string text = data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string tmpl = (dir / "settings.json.XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());  // created 0600
    if (fd < 0) throw SettingsError("Не удалось сохранить настройки: " + errno_text(errno));
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmpl.c_str(), settings_path().c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmpl.c_str());
        throw SettingsError("Не удалось сохранить настройки: " + errno_text(err));
    }
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// carry_file_credential: the caller did not set the key; it only passes along what an older
// file held. When the store cannot take it, it stays in the file as it was rather than being
// lost or blocking every other setting.
void _save(const ojson& data, bool carry_file_credential) {
    if (!data.is_object()) throw SettingsError("Настройки должны быть объектом JSON");
    const fs::path dir = _ensure_folder();
    ojson file = data;
    const auto cred = data.find(CREDENTIALS_KEY);
    if (cred != data.end()) {
        bool keep_in_file = false;
        if (cred->is_string()) {
            const std::string value = cred->get<std::string>();
            try {
                if (value.empty()) credential_store::erase(CREDENTIALS_KEY);
                else credential_store::set(CREDENTIALS_KEY, value);
            } catch (const credential_store::CredentialStoreError& e) {
                const ojson old = _read_file();
                const auto old_cred = old.find(CREDENTIALS_KEY);
                if (!(carry_file_credential && old_cred != old.end() && *old_cred == *cred))
                    throw SettingsError(std::string("Ключ GigaChat не сохранён: ") + e.what());
                keep_in_file = true;
                if (auto logger = spdlog::get("nimbrel"))
                    logger->warn("Ключ GigaChat остаётся в старом файле настроек: хранилище паролей недоступно");
            }
        }
        if (!keep_in_file) file.erase(CREDENTIALS_KEY);
    }
    _write_file(dir, file);
}

}  // namespace

fs::path settings_path() { return model_catalogue::user_dir() / "settings.json"; }

ojson load() {
    ojson data = _read_file();
    try {
        if (auto stored = credential_store::get(CREDENTIALS_KEY)) data[CREDENTIALS_KEY] = *stored;
    } catch (const credential_store::CredentialStoreError& e) {
        log_store_unreachable(e.what());
    }
    return data;
}

void save(const ojson& data) {
    std::lock_guard<std::mutex> lock(update_mutex);
    FolderLock folder_lock(_ensure_folder());
    _save(data, false);
}

void update(const ojson& patch) {
    if (!patch.is_object()) throw SettingsError("Настройки должны быть объектом JSON");
    std::lock_guard<std::mutex> lock(update_mutex);
    FolderLock folder_lock(_ensure_folder());
    ojson data = load();
    for (const auto& [key, value] : patch.items()) data[key] = value;
    _save(data, !patch.contains(CREDENTIALS_KEY));
}

std::optional<std::string> get_local_model() {
    const ojson data = load();
    const auto it = data.find(LOCAL_MODEL_KEY);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    std::string id = it->get<std::string>();
    if (id.empty()) return std::nullopt;
    return id;
}

void export_gigachat_to_env() {
    const ojson data = load();
    for (const auto& [key, var] : {std::pair{CREDENTIALS_KEY, "GIGACHAT_CREDENTIALS"}, std::pair{SCOPE_KEY, "GIGACHAT_SCOPE"}}) {
        const auto it = data.find(key);
        if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        const char* current = std::getenv(var);
        if (current && *current) continue;
        ::setenv(var, it->get<std::string>().c_str(), 1);
    }
}

}  // namespace nimbrel::local_settings
