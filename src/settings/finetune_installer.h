// The fine-tuned judge model, assembled on this machine: the base model from the catalogue,
// the published LoRA adapters (each checked against a SHA-256 digest built into the program),
// fused in process by our runtime, and moved into the models folder with one rename, so the
// model is either complete or absent.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/model_catalogue.h"

namespace nimbrel {

struct FineTunedInstallError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace finetune {

inline constexpr const char* FINETUNED_ID = model_catalogue::FINETUNED_MODEL_ID;
inline constexpr const char* BASE_ID = model_catalogue::DEFAULT_MODEL_ID;
inline constexpr double REQUIRED_FREE_GB = 3.0;
inline constexpr std::size_t _CHUNK = 262144;
inline constexpr long CONNECT_TIMEOUT_S = 10;
inline constexpr long READ_TIMEOUT_S = 60;

struct AdapterFile {
    std::string name;
    std::string sha256;  // 64 lowercase hexadecimal characters
};
// "adapters.safetensors" then "adapter_config.json", with the digests of this build.
const std::vector<AdapterFile>& ADAPTER_FILES();
// NIMBREL_ADAPTERS_URL when set, else the build's address (the website's "/downloads/judge-1.7b-v1").
std::string ADAPTERS_URL();

// (phase, step, steps): phase "base", "adapters" or "fuse"; step counts from 1.
using PhaseCallback = std::function<void(const std::string& phase, int step, int steps)>;

// 2 when the base model is on disk, else 3.
int steps_needed();

// Installs the fine-tuned model (or finds it installed) and returns its folder. Blocks for
// minutes. progress_cb sees only the base model's download. Throws FineTunedInstallError;
// errors of writing the adapter files to disk come through as they are. A second install
// while one runs is refused.
std::filesystem::path install(const model_catalogue::ProgressCallback& progress_cb = {},
                              const PhaseCallback& phase_cb = {});

// Downloads ADAPTER_FILES from ADAPTERS_URL into dest (created), hashing while writing.
void download_adapters(const std::filesystem::path& dest);

// Fuses the adapters into the base model and saves the result in out_dir.
void fuse(const std::filesystem::path& base_dir, const std::filesystem::path& adapters_dir,
          const std::filesystem::path& out_dir);

// ---- the same with every outside dependency given (tests, and the defaults above) ----
struct InstallPlan {
    std::string adapters_url;
    std::vector<AdapterFile> files;
    // Free space, in decimal gigabytes, of the volume holding this existing folder.
    std::function<double(const std::filesystem::path&)> free_gb;
    // Fetches the base model into the catalogue's place for it.
    std::function<void(const model_catalogue::ProgressCallback&)> download_base;
    // Told the model id once a new copy is in place, so whoever keeps a loaded model (the
    // embedded client's cache) can let the old one go; the caller wires it.
    std::function<void(const std::string& model_id)> installed;
};
InstallPlan default_plan();
std::filesystem::path install_with(const InstallPlan& plan, const model_catalogue::ProgressCallback& progress_cb,
                                   const PhaseCallback& phase_cb);
void download_adapters_from(const std::string& url, const std::vector<AdapterFile>& files,
                            const std::filesystem::path& dest);

}  // namespace finetune
}  // namespace nimbrel
