// Our own client of the model hub's public HTTP interface and its on-disk cache.
//
// Cache layout (the hub's standard one), under the "hub" folder of the cache root:
//   models--owner--name/blobs/<hash>            file contents, named by content hash
//   models--owner--name/snapshots/<rev>/<path>  symbolic links to the blobs
//   models--owner--name/refs/main               the revision of the last complete download
// refs/main is written only after every file of the snapshot is in place, so a download broken
// half-way never counts as a finished snapshot; files being written sit in blobs/ under
// "<hash>.incomplete" and are resumed by the next download.
//
// Settings from the environment: HF_ENDPOINT (hub address, default https://huggingface.co),
// HF_HUB_CACHE or HF_HOME (cache root, default ~/.nimbrel/hf-cache), HF_TOKEN (sent as a bearer
// token to the hub only; never logged, never part of an error).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::hub {

// Carries a description of the failure for the user (no secrets).
struct HubError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RepoFile {
    std::string path;                 // path inside the repository, "/"-separated
    std::optional<std::uint64_t> size;
    std::string sha256;               // large-file storage hash, when the hub gives one
    std::string blob_id;              // git blob id (SHA-1 of the git object), when given
};

struct RepoInfo {
    std::string revision;  // commit hash
    std::string ref = "main";  // the name under refs/ that a complete download points at the revision
    std::vector<RepoFile> files;
};

std::string endpoint();
std::filesystem::path cache_dir();  // the "hub" folder of the cache root
std::filesystem::path repo_dir(const std::string& repo);  // cache_dir() / "models--owner--name"

// Shell wildcards: "*" matches any run of characters, "/" included; case-sensitive.
bool matches_any(const std::string& path, const std::vector<std::string>& patterns);

// The repository's file list with sizes and its revision. Refuses file names that could leave
// the snapshot folder ("..", absolute, backslashes). Throws HubError; writes nothing.
RepoInfo repo_info(const std::string& repo, const std::string& revision = "main");

// Downloads every file of info that matches the patterns into the cache and returns the
// snapshot folder. Blocks; a second download of the same repository (any thread or process)
// waits for the first and then finds its files in place. Throws HubError.
std::filesystem::path snapshot_download(const std::string& repo, const RepoInfo& info,
                                        const std::vector<std::string>& patterns);

// The snapshot of the last complete download, looked up on disk only (never the network);
// absent when there is none.
std::optional<std::filesystem::path> local_snapshot(const std::string& repo);

// Sum of the sizes of the regular files directly in blobs/ (finished or still being written).
std::uint64_t blob_bytes(const std::string& repo);

}  // namespace nimbrel::hub
