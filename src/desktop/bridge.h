// The bridge object of the desktop window: what the page's script may ask of the native side.
// Platform-free; the window supplies the save dialog and the browser opener.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::desktop {

using ojson = nlohmann::ordered_json;

struct Base64Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Standard Base64: characters outside the alphabet are skipped (line breaks, for instance);
// decoding ends at complete padding; a wrong length or padding throws Base64Error.
std::string decode_base64(std::string_view text);

class Api {
public:
    // Shows the save dialog with a suggested name and calls `done` once with the chosen paths
    // (empty when the user cancelled). May answer later, from the main loop.
    using Chooser = std::function<void(const std::string& suggested_name,
                                       std::function<void(std::vector<std::string> paths)> done)>;
    // Hands an address to the default browser; false when that could not be started.
    using Opener = std::function<bool(const std::string& url)>;
    using Reply = std::function<void(ojson record)>;

    Api(std::string website_root, Chooser chooser, Opener opener);

    // Records: {"ok": false, "error": "Повреждённые данные: ..."}, {"ok": false, "cancelled": true},
    // {"ok": false, "error": system message}, {"ok": true, "path": path}. `reply` is called once.
    void save_file(const ojson& filename, const ojson& data_base64, Reply reply);
    // Opens only the product website's root or pages under it.
    ojson open_url(const ojson& url);
    bool url_allowed(const ojson& url) const;

    // Runs one call coming from the page: {"op": name, "args": [...]}. Unknown operations and
    // malformed calls get an error record; nothing throws into the page.
    void dispatch(const std::string& message_json, Reply reply);

private:
    std::string root_;
    Chooser chooser_;
    Opener opener_;
};

}  // namespace nimbrel::desktop
