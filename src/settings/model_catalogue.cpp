#include "settings/model_catalogue.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace nimbrel::model_catalogue {

namespace fs = std::filesystem;

const std::vector<ModelInfo> MODELS = {
    {"qwen3-1.7b", "mlx-community/Qwen3-1.7B-4bit", "Qwen3 1.7B",
     "Базовая модель: быстрая и лёгкая, подходит большинству машин", 1.0},
    {"qwen3-4b", "mlx-community/Qwen3-4B-4bit", "Qwen3 4B", "Сбалансированный вариант по умолчанию", 2.3},
    {"qwen3-8b", "mlx-community/Qwen3-8B-4bit", "Qwen3 8B", "Точнее — для мощных машин (от 16 ГБ RAM)", 4.6},
};

const std::vector<ModelInfo> CUSTOM_MODELS = {
    {FINETUNED_MODEL_ID, "", "Qwen3 1.7B (дообученная)",
     "Рекомендуется. Дообучена на разметке юристов: проверяет находки точнее и быстрее исходной", 1.0, true},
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
        if (name.rfind("model", 0) == 0 && name.size() >= 17 &&
            name.compare(name.size() - 12, 12, ".safetensors") == 0 && fs::is_regular_file(it->path(), ec))
            return true;
    }
    return false;
}

// The local-only snapshot lookup of the hub cache: the snapshot that "refs/main" names,
// or, without that ref, a complete snapshot folder (the first in name order).
std::optional<fs::path> hub_snapshot(const std::string& repo) {
    std::string folder = "models--";
    for (char ch : repo) {
        if (ch == '/') folder += "--";
        else folder += ch;
    }
    const fs::path base = hub_cache_dir() / folder;
    std::error_code ec;
    std::ifstream ref(base / "refs" / "main");
    std::string commit;
    if (ref && std::getline(ref, commit)) {
        while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ')) commit.pop_back();
        // A commit hash only: a ref must not lead out of the snapshots folder.
        const bool plain = !commit.empty() && std::all_of(commit.begin(), commit.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
        if (plain && holds_model_files(base / "snapshots" / commit)) return base / "snapshots" / commit;
        return std::nullopt;
    }
    std::vector<fs::path> snapshots;
    for (fs::directory_iterator it(base / "snapshots", ec), end; !ec && it != end; it.increment(ec))
        snapshots.push_back(it->path());
    std::sort(snapshots.begin(), snapshots.end());
    for (const auto& s : snapshots)
        if (holds_model_files(s)) return s;
    return std::nullopt;
}

}  // namespace

fs::path user_dir() {
    const std::string home = env("HOME");
    return (home.empty() ? fs::path(".") : fs::path(home)) / ".nimbrel";
}

fs::path custom_models_dir() { return user_dir() / "models"; }

fs::path hub_cache_dir() {
    if (auto v = env("HF_HUB_CACHE"); !v.empty()) return v;
    if (auto v = env("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
    return user_dir() / "hf-cache" / "hub";
}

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
            return hub_snapshot(m->repo);
        } catch (const std::exception&) {
            return std::nullopt;  // any trouble reading the cache means "not downloaded"
        }
    }
    throw ModelManagerError("Неизвестная модель: " + model_id);
}

bool is_downloaded(const std::string& model_id) { return local_path(model_id).has_value(); }

std::string default_model_id() {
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

}  // namespace nimbrel::model_catalogue
