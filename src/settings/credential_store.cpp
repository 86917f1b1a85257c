/*
 * Reads, writes and erases named secrets through libsecret, behind a backend that can be swapped
 * at run time. The free functions fetch the current backend under a mutex, then call it with the
 * lock released. Failures reported by libsecret become CredentialStoreError.
 */
#include "settings/credential_store.h"

#include <libsecret/secret.h>

#include <mutex>

namespace nimbrel::credential_store {

namespace {

// The attribute names must match those passed in the calls below; service and key together
// identify an entry.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.nimbrel.Credential",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

constexpr const char* SERVICE = "nimbrel";

// Accepts a null error, and copies the message before freeing it.
[[noreturn]] void fail(GError* error, const char* what) {
    std::string cause = error && error->message ? error->message : "неизвестная ошибка";
    if (error) g_error_free(error);
    throw CredentialStoreError(std::string("Системное хранилище паролей недоступно (") + what + "): " + cause);
}

struct SecretServiceBackend final : Backend {
    std::optional<std::string> get(const std::string& key) override {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", SERVICE, "key",
                                                   key.c_str(), nullptr);
        if (error) fail(error, "чтение");
        // Null without an error means there is no such entry, which callers can tell from a
        // failure.
        if (!value) return std::nullopt;
        std::string out(value);
        secret_password_free(value);
        return out;
    }
    void set(const std::string& key, const std::string& value) override {
        GError* error = nullptr;
        const std::string label = "Nimbrel: " + key;
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                       &error, "service", SERVICE, "key", key.c_str(), nullptr);
        // A false result without an error still counts as a failed write.
        if (error || !ok) fail(error, "запись");
    }
    void erase(const std::string& key) override {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", SERVICE, "key", key.c_str(), nullptr);
        // The return value is not checked, so erasing an absent entry is no error.
        if (error) fail(error, "удаление");
    }
};

std::mutex backend_mutex;
std::shared_ptr<Backend> current_backend;

// Returning a shared_ptr copy keeps the backend alive for a running call even if `use_backend`
// replaces it meanwhile.
std::shared_ptr<Backend> backend() {
    std::lock_guard<std::mutex> lock(backend_mutex);
    if (!current_backend) current_backend = std::make_shared<SecretServiceBackend>();
    return current_backend;
}

}  // namespace

std::optional<std::string> get(const std::string& key) { return backend()->get(key); }
void set(const std::string& key, const std::string& value) { backend()->set(key, value); }
void erase(const std::string& key) { backend()->erase(key); }

// The result is null when no backend had been created yet; passing it back restores that state.
std::shared_ptr<Backend> use_backend(std::shared_ptr<Backend> b) {
    std::lock_guard<std::mutex> lock(backend_mutex);
    auto previous = std::move(current_backend);
    current_backend = std::move(b);
    return previous;
}

}  // namespace nimbrel::credential_store
