// A credential store kept in memory, for tests that must not touch the system's keyring; it can be
// made unreachable to play a keyring whose bus is gone.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "settings/credential_store.h"

namespace nimbrel::testing {

struct MemoryCredentialStore : credential_store::Backend {
    std::mutex mu;
    std::map<std::string, std::string> entries;
    bool reachable = true;
    void check() {
        if (!reachable) throw credential_store::CredentialStoreError("Системное хранилище паролей недоступно: нет шины");
    }
    std::optional<std::string> get(const std::string& key) override {
        std::lock_guard lock(mu);
        check();
        auto it = entries.find(key);
        return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void set(const std::string& key, const std::string& value) override {
        std::lock_guard lock(mu);
        check();
        entries[key] = value;
    }
    void erase(const std::string& key) override {
        std::lock_guard lock(mu);
        check();
        entries.erase(key);
    }
};

}  // namespace nimbrel::testing
