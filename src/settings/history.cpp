/*
 * Keeps a short JSON list of hotkey outcomes on disk. record validates its arguments, reduces the
 * counts through clean_counts, puts the new entry ahead of those that load returns and writes the
 * list back through replace_file. The read, change and write happen under one mutex, so threads of
 * this process do not overwrite each other's entries. Failures while recording are logged instead
 * of thrown, and an unreadable file is treated as an empty list.
 */
#include "settings/history.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "settings/model_catalogue.h"

namespace nimbrel::clipboard_history {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::mutex history_mutex;  // one writer at a time, so back-to-back presses lose no entry

// Taking the array by reference lets N be deduced, so a new entry in MODES, OUTCOMES or TYPES is
// accepted with no change here.
template <size_t N>
bool one_of(const std::string& v, const char* const (&allowed)[N]) {
    return std::any_of(std::begin(allowed), std::end(allowed), [&](const char* a) { return v == a; });
}

// A value in quoted, printable form for the log: 'fast', 'a\nb', '\x07'.
std::string _repr(const std::string& v) {
    std::string out = "'";
    // Unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters and pass through
    // unchanged.
    for (unsigned char c : v) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// write may store only part of the data, so the loop goes on from off. An interrupted call is
// repeated, and any other error throws with fd still open for the caller to close.
void write_all(int fd, const std::string& data, const fs::path& p) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(p.string() + ": " + std::strerror(errno));
        }
        off += static_cast<size_t>(n);
    }
}

// Writes to a temporary file beside the target and renames it over the target, so a reader
// sees the old or the new complete list, never half of one.
void replace_file(const fs::path& target, const std::string& data) {
    // The same folder means the same volume, which rename needs. The name is fixed, so two writers
    // at once would mix their data; record calls this under history_mutex.
    const fs::path tmp = target.parent_path() / "clipboard_history.tmp";
    // Mode 0600 lets only the owner read a newly created file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(tmp.string() + ": " + std::strerror(errno));
    try {
        write_all(fd, data, tmp);
        // The data must reach the disk before the rename, or a power loss could leave the final
        // name on an empty or partial file.
        if (::fsync(fd) != 0) throw std::runtime_error(tmp.string() + ": " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Outside the try block, so a failing close is not followed by a second close of the same
    // descriptor.
    if (::close(fd) != 0) throw std::runtime_error(tmp.string() + ": " + std::strerror(errno));
    fs::rename(tmp, target);
}

}  // namespace

fs::path history_path() { return model_catalogue::user_dir() / "clipboard_history.json"; }

// Keeps known keys with positive integer values. {"person": 2, "org": 0, "id": true, "other": 5}
// becomes {"person": 2}, and anything but an object gives {}.
ojson clean_counts(const ojson& by_type) {
    ojson out = ojson::object();
    if (!by_type.is_object()) return out;
    for (const auto& [key, value] : by_type.items()) {
        if (!one_of(key, TYPES)) continue;
        // A boolean is not a count; nlohmann keeps booleans apart from integers already.
        if (value.is_number_unsigned() && value.get<uint64_t>() > 0) {
            out[key] = value;
        } else if (value.is_number_integer() && value.get<int64_t>() > 0) {
            // nlohmann stores a positive number as unsigned when parsed but as signed when built
            // from a C++ int, so both forms have to be accepted.
            out[key] = value;
        }
    }
    return out;
}

ojson load(const std::optional<fs::path>& path) {
    const fs::path p = path ? *path : history_path();
    ojson out = ojson::array();
    std::ifstream in(p, std::ios::binary);
    if (!in) return out;
    std::stringstream buf;
    buf << in.rdbuf();
    // With exceptions off, malformed text yields a discarded value, which fails the array check
    // below and gives an empty list.
    ojson parsed = ojson::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return out;
    for (auto& e : parsed) {
        if (e.is_object()) out.push_back(std::move(e));
    }
    return out;
}

// An unknown mode or outcome is logged and dropped before the file is touched.
void record(const std::string& mode, const std::string& outcome, const ojson& by_type, bool pending,
            bool fallback, const std::optional<fs::path>& path) {
    if (!one_of(mode, MODES) || !one_of(outcome, OUTCOMES)) {
        spdlog::warn("Хоткей: неизвестные mode/outcome для истории: {}/{}", _repr(mode), _repr(outcome));
        return;
    }
    try {
        // Only a masked press has counts; the others found nothing or failed.
        const ojson counts = outcome == "masked" ? clean_counts(by_type) : ojson::object();
        uint64_t found = 0;
        // The sum cannot meet a negative value, because clean_counts let only positive integers
        // through.
        for (const auto& [k, v] : counts.items()) found += v.get<uint64_t>();
        const double ts =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        ojson entry = ojson::object();
        entry["ts"] = ts;
        entry["mode"] = mode;
        entry["outcome"] = outcome;
        entry["found"] = found;
        entry["by_type"] = counts;
        entry["pending"] = pending;
        entry["fallback"] = fallback;

        const fs::path p = path ? *path : history_path();
        // Taken before load and held until the rename; otherwise two presses could read the same
        // list and the later write would drop the other's entry.
        std::lock_guard lock(history_mutex);
        ojson entries = ojson::array();
        entries.push_back(std::move(entry));
        for (auto& e : load(p)) {
            // The new entry already counts towards the limit, so a full list of 30 keeps its first
            // 29 and loses the oldest.
            if (entries.size() >= MAX_ENTRIES) break;
            entries.push_back(std::move(e));
        }
        // A bare file name has an empty parent, which create_directories would not accept.
        if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
        // Invalid UTF-8 is replaced while writing; the default handler would throw, and the new
        // entry would be lost.
        replace_file(p, entries.dump(-1, ' ', /*ensure_ascii=*/false, ojson::error_handler_t::replace));
    } catch (const std::exception& e) {
        spdlog::error("Хоткей: не удалось сохранить запись в историю: {}", e.what());
    }
}

}  // namespace nimbrel::clipboard_history
