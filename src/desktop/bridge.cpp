/*
 * Turns a JSON call from the page into one of two actions, saving a file or opening a website
 * address, and reports the outcome as a record with an ok field. dispatch picks the action:
 * open_url answers before it returns, while save_file decodes the Base64 data first and then
 * answers from the chooser's callback, which may run after dispatch has returned. Bad data, a
 * refused address and a system error on writing all travel back as records, not as exceptions. The
 * dialog and the browser come in as functions, so no window-system call appears here.
 */
#include "desktop/bridge.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace nimbrel::desktop {

namespace {

// Gives a character's six-bit value, so 'a' is 26 and '/' is 63; -1 tells decode_base64 to skip
// the character.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Replaces the file's content; the message of a failure is the system's.
std::optional<std::string> write_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string(std::strerror(errno)) + ": " + path;
    size_t off = 0;
    while (off < bytes.size()) {
        // write may take fewer bytes than asked, so off moves by what was taken and the rest goes
        // in the next round.
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string msg = std::string(std::strerror(errno)) + ": " + path;
            ::close(fd);
            return msg;
        }
        off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write as late as close, so success is returned only after
    // it.
    if (::close(fd) != 0) return std::string(std::strerror(errno)) + ": " + path;
    return std::nullopt;
}

ojson error_record(const std::string& message) {
    ojson r;
    r["ok"] = false;
    r["error"] = message;
    return r;
}

}  // namespace

std::string decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int quad_pos = 0;  // data characters in the current group of four
    int pads = 0;
    size_t data_chars = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            // Padding completes a group only after at least two data characters.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                // The last group carries one (two data characters) or two bytes (three).
                if (quad_pos == 2) {
                    // Two characters carry 12 bits and the top 8 are the byte: "QQ==" gives acc
                    // 1040, and 1040 >> 4 is 65, 'A'.
                    out += static_cast<char>((acc >> 4) & 0xff);
                } else {
                    // Three characters carry 18 bits and the low 2 are dropped: "QUI=" gives acc
                    // 66824, which yields 65 and 66, "AB".
                    out += static_cast<char>((acc >> 10) & 0xff);
                    out += static_cast<char>((acc >> 2) & 0xff);
                }
                return out;
            }
            continue;
        }
        const int v = b64_value(c);
        if (v < 0) continue;
        // Padding counts only when no data follows it within the group: in "QUI" written as
        // "QU=I=", the first '=' is forgotten and the second completes the group.
        pads = 0;
        ++data_chars;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++quad_pos == 4) {
            out += static_cast<char>((acc >> 16) & 0xff);
            out += static_cast<char>((acc >> 8) & 0xff);
            out += static_cast<char>(acc & 0xff);
            acc = 0;
            quad_pos = 0;
        }
    }
    // A single leftover character holds 6 bits, too few for a byte, so no padding could complete
    // it.
    if (quad_pos == 1) {
        throw Base64Error("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                          ") cannot be 1 more than a multiple of 4");
    }
    if (quad_pos != 0) throw Base64Error("Incorrect padding");
    return out;
}

// Trailing slashes go because url_allowed expects the slash right after the root. An empty root
// makes it refuse every address.
Api::Api(std::string website_root, Chooser chooser, Opener opener)
    : root_(std::move(website_root)), chooser_(std::move(chooser)), opener_(std::move(opener)) {
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

void Api::save_file(const ojson& filename, const ojson& data_base64, Reply reply) {
    std::string bytes;
    try {
        if (!data_base64.is_string()) throw Base64Error("ожидалась строка Base64");
        bytes = decode_base64(data_base64.get<std::string>());
    } catch (const Base64Error& e) {
        reply(error_record(std::string("Повреждённые данные: ") + e.what()));
        return;
    }
    const std::string suggested = filename.is_string() ? filename.get<std::string>() : std::string();
    // The dialog may answer much later; the bytes wait with the callback.
    auto shared_bytes = std::make_shared<std::string>(std::move(bytes));
    // Shared by the callback and the catch below, so a chooser that answers twice, or answers and
    // then throws, still produces one reply.
    auto answered = std::make_shared<bool>(false);
    try {
        chooser_(suggested, [shared_bytes, reply, answered](std::vector<std::string> paths) {
            if (*answered) return;
            *answered = true;
            if (paths.empty() || paths.front().empty()) {
                ojson r;
                r["ok"] = false;
                r["cancelled"] = true;
                reply(r);
                return;
            }
            const std::string& path = paths.front();
            if (auto err = write_file(path, *shared_bytes)) {
                spdlog::warn("Не удалось сохранить файл: {}", *err);
                reply(error_record(*err));
                return;
            }
            ojson r;
            r["ok"] = true;
            r["path"] = path;
            reply(r);
        });
    } catch (const std::exception& e) {
        if (!*answered) {
            *answered = true;
            reply(error_record(e.what()));
        }
    }
}

bool Api::url_allowed(const ojson& url) const {
    if (!url.is_string() || root_.empty()) return false;
    const std::string& u = url.get_ref<const std::string&>();
    // The character after the root must be a slash, or a longer host name starting with the same
    // text would pass: with root "site", "site/a" matches and "site.b" does not.
    return u == root_ || (u.size() > root_.size() && u.compare(0, root_.size(), root_) == 0 && u[root_.size()] == '/');
}

ojson Api::open_url(const ojson& url) {
    if (!url_allowed(url)) return error_record("Эту ссылку открыть нельзя");
    bool ok = false;
    try {
        ok = opener_(url.get<std::string>());
    } catch (const std::exception& e) {
        spdlog::warn("Не удалось открыть ссылку в браузере: {}", e.what());
    }
    ojson r;
    r["ok"] = ok;
    return r;
}

void Api::dispatch(const std::string& message_json, Reply reply) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so gets
    // the same error record as an unknown operation.
    const ojson msg = ojson::parse(message_json, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
        reply(error_record("Неизвестная операция"));
        return;
    }
    const std::string op = msg["op"].get<std::string>();
    const ojson args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : ojson::array();
    // A missing argument becomes null: save_file then suggests no name or rejects the data, and
    // url_allowed refuses the address.
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : ojson(); };
    if (op == "save_file") {
        save_file(arg(0), arg(1), std::move(reply));
    } else if (op == "open_url") {
        reply(open_url(arg(0)));
    } else {
        reply(error_record("Неизвестная операция"));
    }
}

}  // namespace nimbrel::desktop
