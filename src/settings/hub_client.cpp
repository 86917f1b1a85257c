/*
 * Talks to a model hub over HTTP and keeps the files in a local cache of blobs, snapshots and
 * refs. repo_info turns the hub's listing into a checked RepoInfo, which snapshot_download then
 * uses to fetch the files whose paths match the caller's patterns. fetch_blob stores each file
 * under its content hash, resuming earlier partial data, and link_into_snapshot gives it its
 * readable path. The ref is written last, and local_snapshot starts from it, so an unfinished
 * first download is not reported as present. A file lock keeps downloads of one repository apart.
 */
#include "settings/hub_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace nimbrel::hub {

namespace fs = std::filesystem;

namespace {

// 32 MiB, or 33,554,432 bytes: the most repo_info will hold in memory for one listing.
constexpr size_t MAX_LISTING_BYTES = 32u << 20;

// An unset variable and an empty one look the same to callers, so both lead to the default.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Both length limits are inclusive, and uppercase digits are refused because hashes are compared
// as plain text.
bool is_hex(const std::string& s, size_t min_len, size_t max_len) {
    if (s.size() < min_len || s.size() > max_len) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Accepts one path component. Repository halves, revisions and refs end up in file names and URLs,
// so separators, "." and ".." must not get through.
bool is_name_part(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

void check_repo(const std::string& repo) {
    const auto slash = repo.find('/');
    // Splits at the first slash only. For "a/b/c" the second half is "b/c", which is_name_part
    // refuses, so exactly one slash is accepted.
    if (slash == std::string::npos || !is_name_part(repo.substr(0, slash)) || !is_name_part(repo.substr(slash + 1)))
        throw HubError("недопустимое имя репозитория: " + repo);
}

// A repository path must stay inside the snapshot folder.
bool safe_repo_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part covers "a//b" and a trailing slash as well. Any ".." is refused, even one
        // that would stay inside, as in "a/../b".
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string hex(const unsigned char* data, unsigned len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Owns one OpenSSL hash context. finish ends the calculation, so reset must come before more data
// is added; copying is disabled because two owners would free the same context.
class Digest {
public:
    explicit Digest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { reset(); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void reset() { EVP_DigestInit_ex(ctx_, md_, nullptr); }
    void add(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx_, out, &len);
        return hex(out, len);
    }

private:
    const EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

std::string sha256_of(const std::string& s) {
    Digest d(EVP_sha256());
    d.add(s.data(), s.size());
    return d.finish();
}

void global_init() {
    // Global setup must happen once, before any handle is made, even when several threads send
    // their first request together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with the settings every hub request shares.
class Request {
public:
    explicit Request(const std::string& url) : url_(url) {
        global_init();
        h_ = curl_easy_init();
        if (!h_) throw HubError("не удалось начать HTTP-запрос");
        // An empty buffer tells perform that libcurl left no detailed message.
        errbuf_[0] = 0;
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L);  // the hub sends large files to its storage
        curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The token goes to the hub's own host only, never to the storage it redirects to.
        curl_easy_setopt(h_, CURLOPT_UNRESTRICTED_AUTH, 0L);
        // Statuses of 400 and above become errors, so an error page is never written into a blob
        // or parsed as a listing.
        curl_easy_setopt(h_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, 30L);
        // A connection that stalls for a minute is given up; slow but moving ones go on.
        curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(h_, CURLOPT_USERAGENT, "nimbrel");
        const std::string token = env("HF_TOKEN");
        // The list must live as long as the handle, since libcurl keeps only the pointer; the
        // destructor frees it.
        if (!token.empty()) headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
        if (headers_) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    }
    ~Request() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(h_);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    CURL* handle() { return h_; }

    // Runs the request; a failure becomes HubError naming the address (which holds no secret).
    void perform(const std::string& what) {
        const CURLcode rc = curl_easy_perform(h_);
        if (rc == CURLE_OK) return;
        std::string why = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        throw HubError(what + ": " + why + " (" + url_ + ")");
    }
    // Callbacks may ask during the transfer: write_body reads the status when the first body bytes
    // arrive. It is 0 while no response has come.
    long status() {
        long code = 0;
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

private:
    std::string url_;
    CURL* h_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE];
};

std::string escape_segment(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

// Escapes each part by itself so the slashes survive: "a b/c.txt" becomes "a%20b/c.txt".
std::string escape_path(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('/', start);
        out += escape_segment(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        out += '/';
        start = end + 1;
    }
}

// Fractions, strings and negative numbers give no size, which later code treats as unknown and not
// as zero.
std::optional<std::uint64_t> size_of(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<long long>() >= 0) return static_cast<std::uint64_t>(v.get<long long>());
    return std::nullopt;
}

// Holds an exclusive lock on a file while alive; waits for another holder to finish.
class FileLock {
public:
    // flock ties the lock to this open descriptor, so two threads of one process exclude each
    // other just as two processes do. The file itself stays on disk after release.
    explicit FileLock(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw HubError("не удалось открыть " + path.string() + ": " + std::strerror(errno));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            // Saved first because close may change errno.
            const int err = errno;
            ::close(fd_);
            throw HubError("не удалось заблокировать " + path.string() + ": " + std::strerror(err));
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

void make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw HubError("не удалось создать папку " + dir.string() + ": " + ec.message());
}

// Content hashes of one file as it arrives.
struct FileHashes {
    Digest sha256{EVP_sha256()};
    Digest git{EVP_sha1()};
    // This and git_size must be set before reset, which puts the header built from them into the
    // hash.
    bool want_git = false;
    std::uint64_t git_size = 0;
    void reset() {
        sha256.reset();
        git.reset();
        if (want_git) {
            const std::string head = "blob " + std::to_string(git_size);
            // Git hashes a blob as "blob <size>", a NUL byte and then the content, so a 5-byte
            // file starts with "blob 5" and NUL. The extra byte is the string's own terminator.
            git.add(head.data(), head.size() + 1);  // the object header ends with a NUL byte
        }
    }
    void add(const char* data, size_t n) {
        sha256.add(data, n);
        if (want_git) git.add(data, n);
    }
};

// State shared between fetch_blob and write_body for one transfer. The file position must already
// stand at resumed_from when the transfer begins.
struct WriteState {
    int fd = -1;
    FileHashes* hashes = nullptr;
    Request* request = nullptr;
    std::uint64_t resumed_from = 0;
    std::uint64_t written = 0;
    bool first = true;
    // errno of a failed disk operation; it lets fetch_blob tell a full disk from a network
    // failure.
    int error = 0;
};

// libcurl's write callback: puts the bytes in the file first and then in the hashes. Returning 0
// for a non-empty piece aborts the transfer.
size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* st = static_cast<WriteState*>(user);
    const size_t n = size * nmemb;
    if (st->first) {
        st->first = false;
        // A server that ignores the range sends the whole file: start the file over.
        if (st->resumed_from > 0 && st->request->status() != 206) {
            // Status 206 means the server honoured the range. With 400 bytes kept and a 200 reply,
            // the body starts at byte 0, so appending it would spoil both the file and the hashes.
            if (::ftruncate(st->fd, 0) != 0 || ::lseek(st->fd, 0, SEEK_SET) != 0) {
                st->error = errno;
                return 0;
            }
            // Back to zero so that the final total counts only the bytes of this reply.
            st->resumed_from = 0;
            st->hashes->reset();
        }
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(st->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            st->error = errno;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    st->hashes->add(data, n);
    // Counts this transfer only; fetch_blob adds resumed_from to get the file's length.
    st->written += n;
    return n;
}

// Feeds the bytes already in the file into the hashes; false on a read error.
bool hash_existing(int fd, std::uint64_t length, FileHashes& hashes) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    std::vector<char> buf(1 << 16);
    std::uint64_t left = length;
    while (left > 0) {
        const ssize_t r = ::read(fd, buf.data(), static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left)));
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended before length bytes, so it cannot serve as the expected
        // prefix.
        if (r <= 0) return false;
        hashes.add(buf.data(), static_cast<size_t>(r));
        left -= static_cast<std::uint64_t>(r);
    }
    // Leaves the position at the end, where write_body goes on appending.
    return ::lseek(fd, 0, SEEK_END) >= 0;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Downloads one file into blobs/ under its temporary name, resuming what an earlier attempt
// left there, checks size and hashes, and renames it to its content hash. Returns the blob.
fs::path fetch_blob(const std::string& repo, const RepoInfo& info, const RepoFile& file, const fs::path& blobs) {
    // SHA-256 is preferred, then the git blob id. With neither, the temporary name is a hash of
    // revision and path, which is the same on every attempt and has no slashes.
    const std::string known_name = !file.sha256.empty() ? file.sha256 : file.blob_id;
    const fs::path temp =
        blobs / ((known_name.empty() ? "tmp-" + sha256_of(info.revision + "/" + file.path) : known_name) + ".incomplete");
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw HubError("не удалось создать " + temp.string() + ": " + std::strerror(errno));
    FdCloser closer{fd};

    FileHashes hashes;
    // The git hash serves only when no SHA-256 is listed. It also needs the size, because the size
    // is part of the hashed header.
    hashes.want_git = file.sha256.empty() && !file.blob_id.empty() && file.size.has_value();
    hashes.git_size = file.size.value_or(0);
    hashes.reset();

    std::error_code ec;
    std::uint64_t existing = fs::file_size(temp, ec);
    // Decides whether a leftover can be continued. For a 1000-byte file, 400 bytes are hashed and
    // kept, while 1200 are discarded; with no listed size, any leftover is discarded.
    // hash_existing comes last because it reads the whole leftover.
    if (ec || (file.size && existing > *file.size) || (!file.size && existing > 0) ||
        (existing > 0 && !hash_existing(fd, existing, hashes))) {
        // Without a known size a leftover cannot be trusted as a prefix.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            throw HubError("не удалось записать " + temp.string() + ": " + std::strerror(errno));
        existing = 0;
        // hash_existing may have failed partway, leaving bytes in the hashes that no longer match
        // the emptied file.
        hashes.reset();
    }

    std::uint64_t total = existing;
    // A leftover of full length needs no request and goes straight to the checks. An empty file
    // still makes one, since existing is then 0.
    if (!(file.size && existing == *file.size && existing > 0)) {
        const std::string url =
            endpoint() + "/" + repo + "/resolve/" + info.revision + "/" + escape_path(file.path);
        Request req(url);
        WriteState st;
        st.fd = fd;
        st.hashes = &hashes;
        st.request = &req;
        st.resumed_from = existing;
        curl_easy_setopt(req.handle(), CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(req.handle(), CURLOPT_WRITEDATA, &st);
        // An open-ended range: after 400 kept bytes it is "400-", meaning everything from offset
        // 400 on.
        if (existing > 0) curl_easy_setopt(req.handle(), CURLOPT_RANGE, (std::to_string(existing) + "-").c_str());
        try {
            req.perform("файл " + file.path);
        } catch (const HubError&) {
            // When the callback stopped on a disk error, libcurl reports just a failed write, so
            // the saved errno gives the real cause. The temporary file stays in place, ready for
            // the next attempt to resume.
            if (st.error) throw HubError("файл " + file.path + ": ошибка записи на диск: " + std::strerror(st.error));
            throw;
        }
        total = st.resumed_from + st.written;
    }
    // Flushed before the rename, because a file under its final blob name is later reused without
    // being hashed again.
    if (::fsync(fd) != 0) throw HubError("файл " + file.path + ": ошибка записи на диск: " + std::strerror(errno));

    auto corrupt = [&](const std::string& why) {
        ::unlink(temp.c_str());  // a wrong file is no prefix to resume from
        throw HubError("файл " + file.path + ": " + why);
    };
    // Compared before the hashes, so a short or long file is reported with its byte counts.
    if (file.size && total != *file.size)
        corrupt("получено " + std::to_string(total) + " байт вместо " + std::to_string(*file.size));
    const std::string sha256 = hashes.sha256.finish();
    if (!file.sha256.empty() && sha256 != file.sha256) corrupt("контрольная сумма SHA-256 не совпала");
    if (hashes.want_git && hashes.git.finish() != file.blob_id) corrupt("контрольная сумма не совпала");

    // Without a listed hash the blob is named by the SHA-256 just calculated.
    const fs::path blob = blobs / (known_name.empty() ? sha256 : known_name);
    if (::rename(temp.c_str(), blob.c_str()) != 0)
        throw HubError("не удалось сохранить " + blob.string() + ": " + std::strerror(errno));
    return blob;
}

// snapshots/<rev>/<path> becomes a relative link to the blob, replacing any older entry.
void link_into_snapshot(const fs::path& snapshot, const std::string& path, const fs::path& blob) {
    const fs::path target = snapshot / path;
    make_dirs(target.parent_path());
    // For config.json at the top of a snapshot this gives "../../blobs/<name>", with one more ".."
    // for each subfolder. A relative link still works after the whole cache is moved.
    const fs::path rel = fs::relative(blob, target.parent_path());
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".link");
    std::error_code ec;
    // A link left by an interrupted run would make create_symlink fail.
    fs::remove(tmp, ec);
    fs::create_symlink(rel, tmp, ec);
    // rename replaces the old entry in one step, so the path is not missing in between.
    if (!ec) fs::rename(tmp, target, ec);
    if (ec) throw HubError("не удалось создать ссылку " + target.string() + ": " + ec.message());
}

void write_ref(const fs::path& refs, const std::string& name, const std::string& revision) {
    make_dirs(refs);
    const fs::path tmp = refs / ("." + name + ".tmp");
    {
        // The inner block closes the stream before the rename. The temporary file keeps a reader
        // from seeing a half-written revision.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << revision;
        out.flush();
        if (!out) throw HubError("не удалось записать " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, refs / name, ec);
    if (ec) throw HubError("не удалось записать " + (refs / name).string() + ": " + ec.message());
}

}  // namespace

std::string endpoint() {
    std::string e = env("HF_ENDPOINT");
    if (e.empty()) e = "https://huggingface.co";
    while (!e.empty() && e.back() == '/') e.pop_back();
    // Callers add their own slash, so trailing ones are removed to avoid a double slash in the
    // address.
    return e;
}

fs::path cache_dir() {
    // HF_HUB_CACHE names the cache folder itself, while HF_HOME is a parent that gets "hub" added.
    // The first one that is not empty wins.
    if (auto v = env("HF_HUB_CACHE"); !v.empty()) return v;
    if (auto v = env("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
    // The product keeps its own cache root in the user's folder, apart from other hub users.
    const std::string home = env("HOME");
    return (home.empty() ? fs::path(".") : fs::path(home)) / ".nimbrel" / "hf-cache" / "hub";
}

// "org/model" becomes the single folder "models--org--model".
fs::path repo_dir(const std::string& repo) {
    std::string folder = "models--";
    for (char ch : repo) {
        if (ch == '/') folder += "--";
        else folder += ch;
    }
    return cache_dir() / folder;
}

bool matches_any(const std::string& path, const std::vector<std::string>& patterns) {
    // FNM_PATHNAME is not set, so "*" also crosses slashes: "*.json" matches "sub/a.json". An
    // empty pattern list matches nothing.
    for (const auto& p : patterns)
        if (::fnmatch(p.c_str(), path.c_str(), FNM_NOESCAPE) == 0) return true;
    return false;
}

// Fetches and checks the file list of one revision. A missing revision id, file list or file name
// rejects the whole answer, while absent sizes and hashes merely leave fields empty for fetch_blob
// to cope with.
RepoInfo repo_info(const std::string& repo, const std::string& revision) {
    check_repo(repo);
    if (!is_name_part(revision)) throw HubError("недопустимая ревизия: " + revision);
    Request req(endpoint() + "/api/models/" + repo + "/revision/" + escape_segment(revision) + "?blobs=true");
    std::string body;
    bool too_big = false;
    struct Sink {
        std::string* body;
        bool* too_big;
    } sink{&body, &too_big};
    // The unary plus turns the lambda into a plain function pointer, which a variadic C function
    // needs.
    curl_easy_setopt(req.handle(), CURLOPT_WRITEFUNCTION,
                     +[](char* data, size_t size, size_t nmemb, void* user) -> size_t {
                         auto* s = static_cast<Sink*>(user);
                         // Checked before appending, so the body never grows past the limit.
                         if (s->body->size() + size * nmemb > MAX_LISTING_BYTES) {
                             *s->too_big = true;
                             return 0;
                         }
                         s->body->append(data, size * nmemb);
                         return size * nmemb;
                     });
    curl_easy_setopt(req.handle(), CURLOPT_WRITEDATA, &sink);
    try {
        req.perform("список файлов " + repo);
    } catch (const HubError&) {
        // Stopping the callback looks like an ordinary write failure to libcurl; the flag restores
        // the real reason.
        if (too_big) throw HubError("список файлов " + repo + ": ответ слишком велик");
        throw;
    }

    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) throw HubError("список файлов " + repo + ": ответ хаба не является объектом JSON");
    RepoInfo info;
    if (!doc.contains("sha") || !doc["sha"].is_string() || !is_hex(doc["sha"].get<std::string>(), 7, 64))
        throw HubError("список файлов " + repo + ": в ответе хаба нет ревизии");
    // The hub's answer turns a movable name such as "main" into a fixed commit. Downloads use the
    // commit, and ref keeps the name that was asked for.
    info.revision = doc["sha"].get<std::string>();
    info.ref = revision;
    if (!doc.contains("siblings") || !doc["siblings"].is_array())
        throw HubError("список файлов " + repo + ": в ответе хаба нет списка файлов");
    for (const auto& s : doc["siblings"]) {
        if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string())
            throw HubError("список файлов " + repo + ": файл без имени в ответе хаба");
        RepoFile f;
        f.path = s["rfilename"].get<std::string>();
        // One path that could leave the snapshot folder rejects the whole listing.
        if (!safe_repo_path(f.path)) throw HubError("список файлов " + repo + ": недопустимое имя файла " + f.path);
        if (s.contains("size")) f.size = size_of(s["size"]);
        if (s.contains("blobId") && s["blobId"].is_string() && is_hex(s["blobId"].get<std::string>(), 40, 40))
            f.blob_id = s["blobId"].get<std::string>();
        if (s.contains("lfs") && s["lfs"].is_object()) {
            const auto& lfs = s["lfs"];
            if (lfs.contains("sha256") && lfs["sha256"].is_string() &&
                is_hex(lfs["sha256"].get<std::string>(), 64, 64))
                f.sha256 = lfs["sha256"].get<std::string>();
            // Runs after the plain "size" field, so a valid LFS size takes precedence over it.
            if (lfs.contains("size") && size_of(lfs["size"])) f.size = size_of(lfs["size"]);
        }
        info.files.push_back(std::move(f));
    }
    return info;
}

// Fetches the matching files and returns the snapshot folder. If it fails halfway, finished blobs
// stay and are reused by the next call, but the ref is not written.
fs::path snapshot_download(const std::string& repo, const RepoInfo& info, const std::vector<std::string>& patterns) {
    check_repo(repo);
    // info comes from the caller and its fields become folder names, so they are checked again
    // here.
    if (!is_hex(info.revision, 7, 64)) throw HubError("недопустимая ревизия: " + info.revision);
    if (!is_name_part(info.ref)) throw HubError("недопустимая ссылка: " + info.ref);
    const fs::path dir = repo_dir(repo);
    const fs::path blobs = dir / "blobs";
    const fs::path snapshot = dir / "snapshots" / info.revision;
    make_dirs(blobs);
    make_dirs(snapshot);
    // One download of a repository at a time, across threads and processes: a second one waits
    // here and then finds the first one's blobs in place.
    FileLock lock(dir / ".download.lock");

    for (const auto& file : info.files) {
        if (!matches_any(file.path, patterns)) continue;
        if (!safe_repo_path(file.path)) throw HubError("недопустимое имя файла " + file.path);
        // Must follow the same preference as fetch_blob, or finished blobs would be looked up
        // under another name and fetched again.
        const std::string known_name = !file.sha256.empty() ? file.sha256 : file.blob_id;
        fs::path blob;
        std::error_code ec;
        // A size that differs or cannot be read sends the file through fetch_blob, whose rename
        // then replaces the old blob.
        if (!known_name.empty() && fs::is_regular_file(blobs / known_name, ec) &&
            (!file.size || fs::file_size(blobs / known_name, ec) == *file.size) && !ec)
            blob = blobs / known_name;  // blobs are renamed into place only after their check
        else
            blob = fetch_blob(repo, info, file, blobs);
        link_into_snapshot(snapshot, file.path, blob);
    }
    // Last: the ref makes the snapshot visible to local lookups.
    write_ref(dir / "refs", info.ref, info.revision);
    return snapshot;
}

// Finds the snapshot on disk without using the network. It follows the "main" ref alone, so a
// snapshot stored under another ref is not found. An invalid name, missing ref or missing folder
// all give nullopt; the individual files are not checked.
std::optional<fs::path> local_snapshot(const std::string& repo) {
    try {
        check_repo(repo);
    } catch (const HubError&) {
        return std::nullopt;
    }
    const fs::path dir = repo_dir(repo);
    std::ifstream ref(dir / "refs" / "main");
    std::string revision;
    if (!ref || !std::getline(ref, revision)) return std::nullopt;
    while (!revision.empty() && (revision.back() == '\r' || revision.back() == ' ' || revision.back() == '\n'))
        revision.pop_back();
    // A ref must name a commit, never lead out of the snapshots folder.
    if (!is_hex(revision, 7, 64)) return std::nullopt;
    const fs::path snapshot = dir / "snapshots" / revision;
    std::error_code ec;
    if (!fs::is_directory(snapshot, ec)) return std::nullopt;
    return snapshot;
}

// Adds up the regular files in blobs, including ".incomplete" ones, so the number grows while a
// download runs. A missing folder gives 0, and a file whose size cannot be read is left out.
std::uint64_t blob_bytes(const std::string& repo) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(repo_dir(repo) / "blobs", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
        const auto n = it->file_size(fec);
        if (!fec) total += n;
    }
    return total;
}

}  // namespace nimbrel::hub
