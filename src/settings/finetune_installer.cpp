/*
 * Installs the fine-tuned model by fetching adapter files over HTTP, fusing them with the base
 * model and renaming the result into the models folder. install fills an InstallPlan with the real
 * dependencies and hands it to install_with, which runs the steps in order: space check, base
 * model, adapters, fuse, completeness check, rename. Each adapter passes through fetch_one, where
 * libcurl calls on_body with pieces that go both to a buffered file and to a running SHA-256.
 * Intermediate results stay in a hidden work folder that is removed on success and on failure
 * alike. One process-wide mutex guards that folder.
 */
#include "settings/finetune_installer.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/fuse.h"

#ifndef NIMBREL_ADAPTERS_BASE_URL
#define NIMBREL_ADAPTERS_BASE_URL "https://nimbrel.ru/downloads/judge-1.7b-v1"
#endif
#ifndef NIMBREL_ADAPTERS_SHA256
#define NIMBREL_ADAPTERS_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef NIMBREL_ADAPTER_CONFIG_SHA256
#define NIMBREL_ADAPTER_CONFIG_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace nimbrel::finetune {

namespace fs = std::filesystem;

namespace {

// Looked up on each call, so a logger registered later under this name is picked up; until then
// the default logger serves.
std::shared_ptr<spdlog::logger> logger() {
    if (auto l = spdlog::get("nimbrel")) return l;
    return spdlog::default_logger();
}

// Free space of the volume holding the nearest existing folder at or above dir.
double free_gb_at(const fs::path& dir) {
    // f_bavail counts blocks open to ordinary users, and f_frsize is the unit it is counted in.
    // 1,000,000 blocks of 4096 bytes give 4.096 decimal GB. The path must exist, because statvfs
    // fails on a missing one.
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "statvfs " + dir.string());
    return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / 1e9;
}

// Climbs towards the root until a folder exists, since the models folder may not have been created
// yet. With only /a present, /a/b/models yields /a. The root is its own parent, which ends the
// loop there; a relative path that runs out of parents yields "/".
fs::path nearest_existing(fs::path p) {
    std::error_code ec;
    while (!p.empty() && !fs::is_directory(p, ec)) {
        const fs::path parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    return p.empty() ? fs::path("/") : p;
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);  // the C locale: a decimal point
    return buf;
}

// One adapter file: streamed to disk in _CHUNK pieces, the same bytes into SHA-256.
struct Download {
    std::ofstream out;
    fs::path path;
    std::string buffer;
    // Borrowed from fetch_one, which owns the context and frees it.
    EVP_MD_CTX* sha = nullptr;
    // Carries an exception out of on_body, since it must not unwind through libcurl's C frames.
    std::exception_ptr write_error;

    void flush() {
        // A file whose size is an exact multiple of _CHUNK has nothing left for the last flush, so
        // an empty buffer is normal.
        if (buffer.empty()) return;
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "запись " + path.string());
        buffer.clear();
    }
};

// libcurl's write callback: returning anything other than len makes the transfer fail. The hash
// takes the bytes as they arrive, while the disk gets them in whole _CHUNK blocks.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* d = static_cast<Download*>(user);
    const size_t len = size * n;
    try {
        EVP_DigestUpdate(d->sha, data, len);
        size_t at = 0;
        while (at < len) {
            // Fills the buffer to exactly _CHUNK and never past it. With 262000 bytes held and
            // 1000 arriving, 144 are taken and flushed, and the next round buffers the other 856.
            const size_t take = std::min(len - at, _CHUNK - d->buffer.size());
            d->buffer.append(data + at, take);
            at += take;
            if (d->buffer.size() == _CHUNK) d->flush();
        }
    } catch (...) {
        d->write_error = std::current_exception();
        return 0;  // stops the transfer
    }
    return len;
}

std::string hex(const unsigned char* p, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Downloads one file and accepts it only if its digest matches. Network, HTTP and digest failures
// become FineTunedInstallError, while disk failures stay std::system_error. A failed transfer
// leaves its partial file in dest for the caller to remove.
void fetch_one(const std::string& url, const AdapterFile& file, const fs::path& dest) {
    Download d;
    d.path = dest / file.name;
    d.out.open(d.path, std::ios::binary | std::ios::trunc);
    if (!d.out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "создание " + d.path.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 недоступен");
    // The context must be set before the transfer starts, because on_body uses it from the first
    // byte.
    d.sha = sha.get();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw FineTunedInstallError("Не удалось скачать файл дообучения (" + file.name + "): libcurl");
    char err[CURL_ERROR_SIZE] = {0};
    const std::string full = url + "/" + file.name;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, full.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are limited separately, so a redirect cannot switch to a scheme such as file.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#endif
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    // No byte for READ_TIMEOUT_S seconds is a dead connection.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, READ_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Turns a status of 400 or above into an error, so an error page is not saved as the adapter.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    if (const char* ca = std::getenv("NIMBREL_CA_BUNDLE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    const CURLcode rc = curl_easy_perform(c);
    // Must come before the rc check: a stopped callback also makes rc an error, and the disk
    // failure would then be reported as a download failure.
    if (d.write_error) std::rethrow_exception(d.write_error);  // disk errors reach the caller as they are
    if (rc != CURLE_OK) {
        // The error buffer can stay empty, in which case libcurl's general text for the code is
        // used. HTTP errors get a short form such as "HTTP 404".
        std::string why = err[0] ? err : curl_easy_strerror(rc);
        if (rc == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
            why = "HTTP " + std::to_string(status);
        }
        throw FineTunedInstallError("Не удалось скачать файл дообучения (" + file.name + "): " + why);
    }
    // Writes the tail shorter than _CHUNK that on_body left in the buffer.
    d.flush();
    d.out.close();
    // The stream has its own buffer, so a full disk may show up only at close.
    if (!d.out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "запись " + d.path.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &md_len);
    // hex writes lowercase digits and the comparison is exact, so the expected digest must be
    // lowercase too.
    if (hex(md, md_len) != file.sha256) {
        std::error_code ec;
        fs::remove(d.path, ec);
        throw FineTunedInstallError("Файл дообучения " + file.name +
                                    " не прошёл проверку контрольной суммы: скачивание повреждено или файл подменён.");
    }
}

// Two installs would share the work folder: the second is refused while the first runs.
std::mutex& install_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

const std::vector<AdapterFile>& ADAPTER_FILES() {
    static const std::vector<AdapterFile> files = {{"adapters.safetensors", NIMBREL_ADAPTERS_SHA256},
                                                   {"adapter_config.json", NIMBREL_ADAPTER_CONFIG_SHA256}};
    return files;
}

std::string ADAPTERS_URL() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("NIMBREL_ADAPTERS_URL"); env && *env) return env;
    return NIMBREL_ADAPTERS_BASE_URL;
}

int steps_needed() { return model_catalogue::is_downloaded(BASE_ID) ? 2 : 3; }

void download_adapters_from(const std::string& url, const std::vector<AdapterFile>& files, const fs::path& dest) {
    fs::create_directories(dest);
    // Files are fetched one after another, and the first failure ends the loop. A file of the same
    // name already in dest is overwritten.
    for (const auto& f : files) fetch_one(url, f, dest);
}

void download_adapters(const fs::path& dest) { download_adapters_from(ADAPTERS_URL(), ADAPTER_FILES(), dest); }

// Runs the fusion and turns its failures into FineTunedInstallError. The local Release object
// trims the heap on every way out, including exceptions.
void fuse(const fs::path& base_dir, const fs::path& adapters_dir, const fs::path& out_dir) {
    struct Release {
        ~Release() { ::malloc_trim(0); }  // hand the fusing buffers back to the system
    } release;
#ifdef NIMBREL_NO_RUNTIME
    throw FineTunedInstallError("Встроенный движок (MLX) недоступен в этой сборке.");
#endif
    try {
        runtime::fuse_lora(base_dir, adapters_dir, out_dir);
    } catch (const FineTunedInstallError&) {
        // Must stand before the std::exception handler, which would otherwise catch this type as
        // well and wrap its message a second time.
        throw;
    } catch (const runtime::NothingToFuse&) {
        throw FineTunedInstallError("В файле дообучения не нашлось слоёв, которые можно слить с моделью.");
    } catch (const std::exception& e) {
        throw FineTunedInstallError(std::string("Не удалось собрать дообученную модель: ") + e.what());
    }
}

// Leaves installed empty, so a caller that wants to be told of the new model must take this plan,
// set the callback and call install_with.
InstallPlan default_plan() {
    InstallPlan p;
    p.adapters_url = ADAPTERS_URL();
    p.files = ADAPTER_FILES();
    p.free_gb = free_gb_at;
    p.download_base = [](const model_catalogue::ProgressCallback& cb) { model_catalogue::download(cb, BASE_ID); };
    return p;
}

fs::path install(const model_catalogue::ProgressCallback& progress_cb, const PhaseCallback& phase_cb) {
    return install_with(default_plan(), progress_cb, phase_cb);
}

// Does the whole installation with the dependencies taken from plan. free_gb must be set, and
// download_base too when the base model is absent; progress_cb is passed on as it is, while
// phase_cb and plan.installed may be empty.
fs::path install_with(const InstallPlan& plan, const model_catalogue::ProgressCallback& progress_cb,
                      const PhaseCallback& phase_cb) {
    // An installed model is returned without taking the lock, touching the network or announcing a
    // phase.
    if (auto done = model_catalogue::local_path(FINETUNED_ID)) return *done;
    std::unique_lock lock(install_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) throw FineTunedInstallError("Дообученная модель уже устанавливается.");

    // Counted before the base download, since afterwards steps_needed would answer 2. Without the
    // base model the phases run 1/3, 2/3, 3/3; with it they run 1/2, 2/2.
    const int steps = steps_needed();
    int step = 0;
    auto announce = [&](const char* phase) {
        ++step;
        if (phase_cb) phase_cb(phase, step, steps);
    };

    const fs::path models = model_catalogue::custom_models_dir();
    const double free = plan.free_gb(nearest_existing(models));
    if (free < REQUIRED_FREE_GB)
        throw FineTunedInstallError("Не хватает места на диске: нужно около " +
                                    std::to_string(static_cast<int>(REQUIRED_FREE_GB)) + " ГБ, свободно " +
                                    one_decimal(free) + " ГБ.");

    if (!model_catalogue::is_downloaded(BASE_ID)) {
        announce("base");
        try {
            plan.download_base(progress_cb);
        } catch (const ModelManagerError& e) {
            throw FineTunedInstallError(e.what());
        }
    }
    // Looked up again even after a download, because fuse needs the folder and the download call
    // returns no path.
    const auto base = model_catalogue::local_path(BASE_ID);
    if (!base) throw FineTunedInstallError("Базовая модель не найдена на диске после скачивания.");

    const fs::path work = models / (std::string(".") + FINETUNED_ID + ".partial");
    const fs::path final_dir = models / FINETUNED_ID;
    std::error_code ec;
    // A run that was killed had no chance to clean up, so its leftovers go first.
    fs::remove_all(work, ec);
    // Also runs after success, when "fused" has already been moved away and only the adapters
    // remain. It is declared after the lock, so the folder is gone before another install can
    // start.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } cleanup{work};
    {
        announce("adapters");
        download_adapters_from(plan.adapters_url, plan.files, work / "adapters");
        announce("fuse");
        fuse(*base, work / "adapters", work / "fused");
        bool has_config = fs::is_regular_file(work / "fused" / "config.json", ec), has_weights = false;
        for (fs::directory_iterator it(work / "fused", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Accepts single and split weights, such as "model-00001-of-00002.safetensors". An
            // index named "model.safetensors.index.json" does not count, since its extension is
            // ".json".
            if (it->is_regular_file() && name.rfind("model", 0) == 0 && it->path().extension() == ".safetensors")
                has_weights = true;
        }
        if (!has_config || !has_weights) throw FineTunedInstallError("Дообученная модель собрана не полностью.");
        // A folder cannot be renamed over a non-empty one, so an incomplete older copy has to go
        // first.
        fs::remove_all(final_dir, ec);
        fs::rename(work / "fused", final_dir);  // same volume: the model appears whole or not at all
    }
    // Called after the rename, so the receiver can already load the new folder. The install lock
    // is still held here.
    if (plan.installed) plan.installed(FINETUNED_ID);
    logger()->info("Дообученная модель установлена: {}", final_dir.string());
    return final_dir;
}

}  // namespace nimbrel::finetune
