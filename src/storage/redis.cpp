/*
 * Talks to Redis through hiredis with blocking calls over a pool of connections. A command method
 * takes a Lease, which reuses an idle connection or opens one, and hands it back when the method
 * ends. The mutex guards only the idle list, so threads do not wait for each other's network
 * traffic. WATCH and MULTI belong to a connection, so update holds one Lease through all its
 * steps. Failures come out as RedisError.
 */
#include "storage/redis.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <sys/time.h>

namespace nimbrel {
namespace {

// This caps idle connections, not open ones: 20 threads may hold 20 at once, and 16 are kept when
// they come back.
constexpr size_t MAX_IDLE_CONNECTIONS = 16;
constexpr int MAX_UPDATE_ATTEMPTS = 100;

struct ReplyDeleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    // The microsecond part must stay below one million, so 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

int parse_int(const std::string& s, const char* what) {
    int v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer is checked too:
    // "6379x", "" and "-1" are all refused.
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) throw RedisError(std::string("bad Redis ") + what);
    return v;
}

}  // namespace

RedisAddress parse_redis_url(const std::string& url) {
    const std::string scheme = "redis://";
    if (url.rfind(scheme, 0) != 0) throw RedisError("Redis address must start with redis://");
    std::string rest = url.substr(scheme.size());
    RedisAddress a;
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string auth = rest.substr(0, at);
        const auto colon = auth.find(':');
        a.password = colon == std::string::npos ? auth : auth.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        const std::string db = rest.substr(slash + 1);
        if (!db.empty()) a.db = parse_int(db, "database number");
        rest = rest.substr(0, slash);
    }
    if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        a.port = parse_int(rest.substr(colon + 1), "port");
        rest = rest.substr(0, colon);
    }
    if (!rest.empty()) a.host = rest;
    return a;
}

// A pooled connection; a connection that saw an error is closed, not reused.
class RedisClient::Lease {
public:
    // If connect throws, the destructor does not run, so connect has to free a context it gives up
    // on.
    explicit Lease(RedisClient& owner) : owner_(owner), c_(owner.connect()) {}
    ~Lease() { owner_.release(c_, healthy_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Reply run(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* raw = static_cast<redisReply*>(
            redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
        // No reply means an I/O error or a timeout. The connection must not be reused, because a
        // late answer could be taken for the reply to the next command.
        if (!raw) {
            healthy_ = false;
            throw RedisError(std::string("Redis: ") + (c_->errstr[0] ? c_->errstr : "no answer"));
        }
        Reply r(raw);
        if (r->type == REDIS_REPLY_ERROR) {
            const std::string msg(r->str, r->len);
            // A failed transaction step leaves the connection in an unknown state.
            healthy_ = false;
            throw RedisError("Redis: " + msg);
        }
        return r;
    }

private:
    RedisClient& owner_;
    redisContext* c_;
    bool healthy_ = true;
};

RedisClient::RedisClient(RedisAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

RedisClient::~RedisClient() {
    // Only idle connections are closed here, so no method may still be running on the client when
    // it is destroyed.
    for (auto* c : idle_) redisFree(c);
}

redisContext* RedisClient::connect() {
    {
        // The lock covers only the list, not the slow connect below. A pooled connection has
        // already logged in and selected its database, so it is returned as it is.
        std::lock_guard<std::mutex> l(mu_);
        if (!idle_.empty()) {
            redisContext* c = idle_.back();
            idle_.pop_back();
            return c;
        }
    }
    redisContext* c = redisConnectWithTimeout(address_.host.c_str(), address_.port, to_timeval(timeout_));
    if (!c || c->err) {
        const std::string why = c ? c->errstr : "out of memory";
        if (c) redisFree(c);
        throw RedisError("Redis unreachable at " + address_.host + ":" + std::to_string(address_.port) + ": " + why);
    }
    // The timeout given at connect covers only connecting; this one bounds later reads and writes.
    redisSetTimeout(c, to_timeval(timeout_));
    const auto login = [&](std::vector<std::string> args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
        if (!r || r->type == REDIS_REPLY_ERROR) {
            // The reply may echo nothing secret, but the command had the password: name the step only.
            const std::string step = args[0];
            redisFree(c);
            throw RedisError("Redis refused " + step);
        }
    };
    // AUTH goes first because a server that requires a password refuses SELECT before it. New
    // connections start in database 0, so that one needs no SELECT.
    if (!address_.password.empty()) login({"AUTH", address_.password});
    if (address_.db != 0) login({"SELECT", std::to_string(address_.db)});
    return c;
}

void RedisClient::release(redisContext* c, bool healthy) {
    if (healthy && !c->err) {
        std::lock_guard<std::mutex> l(mu_);
        if (idle_.size() < MAX_IDLE_CONNECTIONS) {
            idle_.push_back(c);
            return;
        }
    }
    redisFree(c);
}

void RedisClient::ping() {
    Lease l(*this);
    l.run({"PING"});
}

std::optional<std::string> RedisClient::get(const std::string& key) {
    Lease l(*this);
    Reply r = l.run({"GET", key});
    // A missing key answers nil. A key of another type answers with an error, which run has
    // already thrown.
    if (r->type != REDIS_REPLY_STRING) return std::nullopt;
    return std::string(r->str, r->len);
}

std::optional<std::string> RedisClient::get_touch(const std::string& key, std::chrono::milliseconds ttl) {
    if (ttl.count() <= 0) return get(key);
    Lease l(*this);
    // GETEX reads and renews in one step; with separate commands the key could expire in between.
    Reply r = l.run({"GETEX", key, "PX", std::to_string(ttl.count())});
    if (r->type != REDIS_REPLY_STRING) return std::nullopt;
    return std::string(r->str, r->len);
}

void RedisClient::set(const std::string& key, const std::string& value, std::chrono::milliseconds ttl) {
    Lease l(*this);
    // A plain SET also clears an expiry the key already had, so a ttl of zero makes it persistent.
    if (ttl.count() > 0)
        l.run({"SET", key, value, "PX", std::to_string(ttl.count())});
    else
        l.run({"SET", key, value});
}

bool RedisClient::del(const std::string& key) {
    Lease l(*this);
    return l.run({"DEL", key})->integer > 0;
}

bool RedisClient::exists(const std::string& key) {
    Lease l(*this);
    return l.run({"EXISTS", key})->integer > 0;
}

bool RedisClient::expire(const std::string& key, std::chrono::milliseconds ttl) {
    // PEXPIRE with a zero or negative time deletes the key, so such a ttl only reports whether it
    // exists.
    if (ttl.count() <= 0) return exists(key);
    Lease l(*this);
    return l.run({"PEXPIRE", key, std::to_string(ttl.count())})->integer > 0;
}

bool RedisClient::update(const std::string& key, std::chrono::milliseconds ttl,
                         const std::function<bool(std::string&)>& fn) {
    // `fn` runs once per attempt on a freshly read value, so its side effects can repeat.
    Lease l(*this);
    for (int attempt = 0; attempt < MAX_UPDATE_ATTEMPTS; ++attempt) {
        // WATCH has to come before GET, or a change between the two would go unnoticed by EXEC.
        l.run({"WATCH", key});
        Reply cur = l.run({"GET", key});
        if (cur->type != REDIS_REPLY_STRING) {
            l.run({"UNWATCH"});
            return false;
        }
        std::string value(cur->str, cur->len);
        if (!fn(value)) {
            // The connection goes back to the pool, and a watch left on it could make a later
            // user's EXEC fail. True here means the key exists, not that it was written.
            l.run({"UNWATCH"});
            return true;
        }
        l.run({"MULTI"});
        if (ttl.count() > 0)
            l.run({"SET", key, value, "PX", std::to_string(ttl.count())});
        else
            l.run({"SET", key, value});
        // EXEC drops the watch whether or not it applied the SET, so the next attempt starts with
        // a new WATCH.
        Reply done = l.run({"EXEC"});
        // A nil answer means another client changed the key after WATCH: read it again.
        if (done->type == REDIS_REPLY_ARRAY) return true;
    }
    throw RedisError("Redis: too many concurrent updates of one record");
}

std::vector<std::string> RedisClient::scan(const std::string& pattern) {
    Lease l(*this);
    std::vector<std::string> keys;
    std::string cursor = "0";
    // A batch can be empty before the scan is over, so only the cursor's return to "0" ends the
    // loop. SCAN may report a key more than once, and duplicates are kept.
    do {
        Reply r = l.run({"SCAN", cursor, "MATCH", pattern, "COUNT", "500"});
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) throw RedisError("Redis: malformed SCAN answer");
        cursor.assign(r->element[0]->str, r->element[0]->len);
        const redisReply* batch = r->element[1];
        for (size_t i = 0; i < batch->elements; ++i) keys.emplace_back(batch->element[i]->str, batch->element[i]->len);
    } while (cursor != "0");
    return keys;
}

}  // namespace nimbrel
