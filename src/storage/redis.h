// A small synchronous Redis client (hiredis) for state shared between service instances.
// Every argument travels as a separate binary-safe string, so no value can change a command.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct redisContext;

namespace nimbrel {

struct RedisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RedisAddress {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string password;  // never logged
    int db = 0;
};

// "redis://[[user]:password@]host[:port][/db]"; throws RedisError on anything else.
RedisAddress parse_redis_url(const std::string& url);

class RedisClient {
public:
    explicit RedisClient(RedisAddress address, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Fails with RedisError when the server cannot be reached or refuses the login.
    void ping();

    std::optional<std::string> get(const std::string& key);
    // GET that also restarts the key's expiry (idle time), when ttl is positive.
    std::optional<std::string> get_touch(const std::string& key, std::chrono::milliseconds ttl);
    // SET with an expiry when ttl is positive.
    void set(const std::string& key, const std::string& value, std::chrono::milliseconds ttl);
    bool del(const std::string& key);
    bool exists(const std::string& key);
    bool expire(const std::string& key, std::chrono::milliseconds ttl);
    // Read-modify-write under WATCH/MULTI/EXEC, retried while another writer wins the race.
    // `fn` gets the current value and changes it; false from `fn` leaves the key alone.
    // Returns false when the key does not exist.
    bool update(const std::string& key, std::chrono::milliseconds ttl, const std::function<bool(std::string&)>& fn);
    // Keys matching a glob pattern, by SCAN (never KEYS, which blocks the server).
    std::vector<std::string> scan(const std::string& pattern);

private:
    class Lease;
    redisContext* connect();
    void release(redisContext* c, bool healthy);

    RedisAddress address_;
    std::chrono::milliseconds timeout_;
    std::mutex mu_;
    std::vector<redisContext*> idle_;
};

}  // namespace nimbrel
