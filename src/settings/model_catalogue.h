// Embedded model catalogue: which model ids exist and which of them are on this machine.
// Catalogue models live in the model-hub cache ("~/.nimbrel/hf-cache" unless HF_HUB_CACHE
// or HF_HOME names another), models built here in "~/.nimbrel/models/<id>".
// Every question looks at the disk again; nothing is cached.
#pragma once
#include <filesystem>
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

}  // namespace model_catalogue
}  // namespace nimbrel
