// The system credential store (the Secret Service over D-Bus on Linux) holding secrets that
// must never sit in a file in the clear. There is no plaintext fallback: when no store can be
// reached, writes fail with CredentialStoreError and reads report the same error.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbrel::credential_store {

struct CredentialStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One backend per process; the Secret Service unless tests put another in place.
struct Backend {
    virtual ~Backend() = default;
    virtual std::optional<std::string> get(const std::string& key) = 0;
    virtual void set(const std::string& key, const std::string& value) = 0;
    virtual void erase(const std::string& key) = 0;
};

// Entries are stored under the service "nimbrel" with the given key name.
std::optional<std::string> get(const std::string& key);
void set(const std::string& key, const std::string& value);
void erase(const std::string& key);

// Replaces the backend (nullptr restores the Secret Service); returns the previous one.
std::shared_ptr<Backend> use_backend(std::shared_ptr<Backend> backend);

}  // namespace nimbrel::credential_store
