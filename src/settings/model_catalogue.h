// Embedded model catalogue: which model ids exist, which of them are on this machine, and the
// download of catalogue models through our hub client.
// Catalogue models live in the model-hub cache ("~/.nimbrel/hf-cache" unless HF_HUB_CACHE
// or HF_HOME names another), models built here in "~/.nimbrel/models/<id>".
// Every question looks at the disk again; nothing is cached.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel {

struct ModelManagerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace model_catalogue {

struct ModelInfo {
    std::string id;
    std::string repo;  // model-hub repository; empty for models built here
    std::string label;
    std::string description;
    double size_gb;
    bool installable = false;
};

// Downloadable models, in the order that default_model_id and list_models follow.
extern const std::vector<ModelInfo> MODELS;
// Models built on this machine.
extern const std::vector<ModelInfo> CUSTOM_MODELS;

inline constexpr const char* DEFAULT_MODEL_ID = "qwen3-1.7b";
inline constexpr const char* FINETUNED_MODEL_ID = "qwen3-1.7b-nimbrel";

std::filesystem::path user_dir();           // ~/.nimbrel
std::filesystem::path custom_models_dir();  // ~/.nimbrel/models
std::filesystem::path hub_cache_dir();      // the "hub" folder of the cache root

bool is_known(const std::optional<std::string>& model_id);
// The label, or the id itself for an unknown id.
std::string label(const std::string& model_id);
// The model's folder when its files are on disk; throws ModelManagerError
// "Неизвестная модель: " + id for an id of neither table.
std::optional<std::filesystem::path> local_path(const std::string& model_id = DEFAULT_MODEL_ID);
bool is_downloaded(const std::string& model_id = DEFAULT_MODEL_ID);
// The first downloaded of the fine-tuned, 1.7B, 4B, 8B models; "qwen3-1.7b" when none is.
std::string default_model_id();

struct CatalogueItem {
    std::string id;
    std::string label;
    std::string description;
    double size_gb;
    bool downloaded;
};
std::vector<CatalogueItem> list_models();

// Files of a repository that are downloaded, counted and looked up (shell wildcards).
extern const std::vector<std::string> _ALLOW_PATTERNS;
inline constexpr double _PROGRESS_POLL_INTERVAL = 1.0;  // seconds

// (bytes on disk, total bytes); called on a progress thread about once a second, and once more
// with (total, total) on the downloading thread after success.
using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

// Downloads a catalogue model into the hub cache; blocks until done. Throws ModelManagerError:
// "Неизвестная модель: " + id, "Не удалось получить информацию о модели: " + description
// (nothing written yet) or "Не удалось скачать модель: " + description.
void download(const ProgressCallback& progress_cb = {}, const std::string& model_id = DEFAULT_MODEL_ID);

}  // namespace model_catalogue
}  // namespace nimbrel
