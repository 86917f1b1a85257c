/*
 * Answers which embedded models exist and which are on disk, and downloads the hub ones. Two
 * constant tables hold the entries, and the table an id is found in decides where its files are
 * looked for: the hub cache or the user's own models folder. Availability, the default choice and
 * the listing go through one disk check, so they cannot disagree about what counts as present. A
 * download fetches the file list first, then runs the transfer on the calling thread while a
 * second thread reports the bytes on disk. The two threads share a small state object that carries
 * the stop request one way and the finished signal back.
 */
#include "settings/model_catalogue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "settings/hub_client.h"

namespace nimbrel::model_catalogue {

namespace fs = std::filesystem;

// An entry added here is listed and downloadable, but default_model_id picks from its own list of
// ids and needs the new id too.
const std::vector<ModelInfo> MODELS = {
    {"qwen3-1.7b", "mlx-community/Qwen3-1.7B-4bit", "Qwen3 1.7B",
     "Базовая модель: быстрая и лёгкая, подходит большинству машин", 1.0},
    {"qwen3-4b", "mlx-community/Qwen3-4B-4bit", "Qwen3 4B", "Сбалансированный вариант по умолчанию", 2.3},
    {"qwen3-8b", "mlx-community/Qwen3-8B-4bit", "Qwen3 8B", "Точнее — для мощных машин (от 16 ГБ RAM)", 4.6},
};

// The empty repo is never used: local_path looks for these ids under custom_models_dir, and
// download searches only MODELS, so it rejects them as unknown.
const std::vector<ModelInfo> CUSTOM_MODELS = {
    {FINETUNED_MODEL_ID, "", "Qwen3 1.7B (дообученная)",
     "Рекомендуется. Дообучена на разметке юристов: проверяет находки точнее и быстрее исходной", 1.0, true},
};

// The progress total and the transfer both use this list, so a change here keeps them in step.
const std::vector<std::string> _ALLOW_PATTERNS = {
    "*.json", "model*.safetensors", "tokenizer.model", "*.tiktoken", "tiktoken.model", "*.txt", "*.jsonl", "*.jinja",
    "*.py",
};

namespace {

const ModelInfo* find(const std::vector<ModelInfo>& table, const std::string& id) {
    auto it = std::find_if(table.begin(), table.end(), [&](const ModelInfo& m) { return m.id == id; });
    return it == table.end() ? nullptr : &*it;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A model folder counts only with its configuration and at least one weight file;
// a half-finished download or an emptied folder is not a model.
bool holds_model_files(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    if (!fs::is_regular_file(dir / "config.json", ec)) return false;  // follows the cache's links
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // 17 is the length of "model.safetensors", 5 for the prefix plus 12 for the suffix. The
        // check stops the two from overlapping and keeps size() - 12 from wrapping on short names.
        // "model-00001-of-00002.safetensors" passes, "model.safetensors.index.json" does not.
        if (name.rfind("model", 0) == 0 && name.size() >= 17 &&
            name.compare(name.size() - 12, 12, ".safetensors") == 0 && fs::is_regular_file(it->path(), ec))
            return true;
    }
    return false;
}

}  // namespace

fs::path user_dir() {
    const std::string home = env("HOME");
    // Without HOME the folder is relative to the current working directory.
    return (home.empty() ? fs::path(".") : fs::path(home)) / ".nimbrel";
}

fs::path custom_models_dir() { return user_dir() / "models"; }

fs::path hub_cache_dir() { return hub::cache_dir(); }

bool is_known(const std::optional<std::string>& model_id) {
    if (!model_id) return false;
    return find(MODELS, *model_id) || find(CUSTOM_MODELS, *model_id);
}

std::string label(const std::string& model_id) {
    if (const ModelInfo* m = find(MODELS, model_id)) return m->label;
    if (const ModelInfo* m = find(CUSTOM_MODELS, model_id)) return m->label;
    return model_id;
}

std::optional<fs::path> local_path(const std::string& model_id) {
    if (find(CUSTOM_MODELS, model_id)) {
        const fs::path dir = custom_models_dir() / model_id;
        if (holds_model_files(dir)) return dir;
        return std::nullopt;
    }
    if (const ModelInfo* m = find(MODELS, model_id)) {
        try {
            auto snapshot = hub::local_snapshot(m->repo);
            if (snapshot && holds_model_files(*snapshot)) return snapshot;
            return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;  // any trouble reading the cache means "not downloaded"
        }
    }
    throw ModelManagerError("Неизвестная модель: " + model_id);
}

// An unknown id throws, as in local_path, rather than giving false.
bool is_downloaded(const std::string& model_id) { return local_path(model_id).has_value(); }

std::string default_model_id() {
    // Order is preference: with only the 4B and 8B models on disk the result is "qwen3-4b". The
    // fallback id below may name a model that is not downloaded.
    for (const char* id : {FINETUNED_MODEL_ID, "qwen3-1.7b", "qwen3-4b", "qwen3-8b"})
        if (is_downloaded(id)) return id;
    return DEFAULT_MODEL_ID;
}

std::vector<CatalogueItem> list_models() {
    std::vector<CatalogueItem> items;
    for (const auto& m : CUSTOM_MODELS) {
        const bool downloaded = is_downloaded(m.id);
        if (downloaded || m.installable) items.push_back({m.id, m.label, m.description, m.size_gb, downloaded});
    }
    for (const auto& m : MODELS) items.push_back({m.id, m.label, m.description, m.size_gb, is_downloaded(m.id)});
    return items;
}

namespace {

// Reports the bytes on disk once per interval until told to stop. Shared with its thread, so a
// thread that outlives the download (a callback that blocks) still has its state.
struct ProgressPoller {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool finished = false;
};

// Arguments are taken by value because a detached thread may outlive the locals of download.
void _poll_progress(std::shared_ptr<ProgressPoller> poller, ProgressCallback cb, std::string repo, std::uint64_t total) {
    const auto interval = std::chrono::duration<double>(_PROGRESS_POLL_INTERVAL);
    try {
        while (true) {
            {
                std::unique_lock<std::mutex> lock(poller->mutex);
                // The wait comes before the first report, so a transfer shorter than the interval
                // yields only the final call from download. A stop request ends the wait early.
                if (poller->cv.wait_for(lock, interval, [&] { return poller->stop; })) break;
            }
            // Runs with the mutex released, so stop_poller can still set stop while a callback
            // blocks.
            if (cb) cb(hub::blob_bytes(repo), total);
        }
    } catch (...) {
        // A failing report ends only the reports; the download goes on.
    }
    std::lock_guard<std::mutex> lock(poller->mutex);
    poller->finished = true;
    poller->cv.notify_all();
}

}  // namespace

void download(const ProgressCallback& progress_cb, const std::string& model_id) {
    const ModelInfo* model = find(MODELS, model_id);
    if (!model) throw ModelManagerError("Неизвестная модель: " + model_id);

    hub::RepoInfo info;
    std::uint64_t total = 0;
    try {
        info = hub::repo_info(model->repo);
        // A file without a known size adds 0, so reported bytes can exceed the total.
        for (const auto& f : info.files)
            if (hub::matches_any(f.path, _ALLOW_PATTERNS)) total += f.size.value_or(0);
    } catch (const std::exception& e) {
        throw ModelManagerError(std::string("Не удалось получить информацию о модели: ") + e.what());
    }

    auto poller = std::make_shared<ProgressPoller>();
    std::thread thread(_poll_progress, poller, progress_cb, model->repo, total);
    // Must run on success and on failure alike: destroying a thread that is still joinable
    // terminates the process.
    auto stop_poller = [&] {
        std::unique_lock<std::mutex> lock(poller->mutex);
        poller->stop = true;
        poller->cv.notify_all();
        // A callback that hangs must not hold the download's caller forever.
        if (poller->cv.wait_for(lock, std::chrono::seconds(2), [&] { return poller->finished; })) {
            lock.unlock();
            thread.join();
        } else {
            lock.unlock();
            // The callback may still be running after download returns, so whatever it refers to
            // has to live that long.
            thread.detach();
        }
    };
    try {
        hub::snapshot_download(model->repo, info, _ALLOW_PATTERNS);
    } catch (const std::exception& e) {
        stop_poller();
        throw ModelManagerError(std::string("Не удалось скачать модель: ") + e.what());
    }
    stop_poller();
    // An exception from this last call reaches the caller as it is, although the files are already
    // in place.
    if (progress_cb) progress_cb(total, total);
}

}  // namespace nimbrel::model_catalogue
