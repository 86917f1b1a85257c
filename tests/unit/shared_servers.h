// Redis and PostgreSQL servers started by a test on loopback, in temporary folders, and stopped
// with it. `available()` is false (with a reason) where the server programs are not installed.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <glob.h>
#include <string>
#include <thread>
#include <vector>

#include "storage/redis.h"
#include "text/strings.h"

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace shared_test {

namespace fs = std::filesystem;

// Binds to port 0 so that the system picks a free port, then closes the socket. The number is not
// reserved afterwards, so the caller should start its server straight away.
inline int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    // A quote inside the text closes the string, adds an escaped quote and opens it again: a'b
    // becomes 'a'\''b'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Setup problems found by the constructor are stored in reason_ instead of thrown, so a test can
// skip itself with that text; an empty reason_ means the server answered a ping.
class RedisServer {
public:
    RedisServer() {
        if (::access("/usr/bin/redis-server", X_OK) != 0) {
            reason_ = "redis-server is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        port_ = free_port();
        const std::string port = std::to_string(port_);
        std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no", "--loglevel", "warning"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay unchanged until the spawn. The
        // list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, "/usr/bin/redis-server", &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        // posix_spawn returns the error number itself rather than -1 with errno.
        if (rc != 0) {
            reason_ = "redis-server did not start";
            return;
        }
        nimbrel::RedisClient probe(nimbrel::parse_redis_url(url()));
        // The process exists before it listens, so failed pings are retried: 100 pauses of 50 ms,
        // about 5 seconds of waiting.
        for (int i = 0; i < 100; ++i) {
            try {
                probe.ping();
                return;
            } catch (const nimbrel::RedisError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        reason_ = "redis-server did not answer";
    }
    ~RedisServer() {
        // pid_ is still 0 when the program was not found, and kill with pid 0 would signal the
        // test's whole process group. The waitpid reaps the killed child.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool available() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = 0;
    int port_ = 0;
    std::string reason_;
};

// A throw-away PostgreSQL cluster. The server refuses to run as root, so it runs as the
// "postgres" account the Debian package creates.
class PgServer {
public:
    PgServer() {
        glob_t g{};
        if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) != 0 || g.gl_pathc == 0) {
            ::globfree(&g);
            reason_ = "PostgreSQL is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        // glob returns its matches sorted as text, so the last one is taken: with versions 15 and
        // 17 installed, 17 is used.
        bin_ = fs::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
        ::globfree(&g);
        dir_ = fs::temp_directory_path() / ("nimbrel_pg_" + nimbrel::uuid4_hex());
        fs::create_directories(dir_);
        port_ = free_port();
        // Prefixed to the initdb and pg_ctl commands; it stays empty when the tests already run as
        // an ordinary user.
        const std::string as_user = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
        // Done before initdb, which runs as postgres and must be able to create the data folder
        // inside dir_.
        if (::geteuid() == 0 && std::system(("chown postgres " + quote(dir_.string())).c_str()) != 0) {
            reason_ = "cannot hand the cluster folder to the postgres account";
            return;
        }
        const std::string data = quote((dir_ / "data").string());
        // Trust authentication with nimbrel as the superuser is what lets url() connect without a
        // password.
        const std::string init = as_user + quote((bin_ / "initdb").string()) + " -D " + data +
                                 " -A trust -U nimbrel -E UTF8 --locale=C >/dev/null 2>&1";
        if (std::system(init.c_str()) != 0) {
            reason_ = "initdb failed";
            return;
        }
        // -w makes pg_ctl wait for the server to be ready, so no ping loop is needed. The -o value
        // is quoted as one argument; it puts the socket in dir_ and turns fsync off, as the data
        // is thrown away.
        const std::string start = as_user + quote((bin_ / "pg_ctl").string()) + " -D " + data + " -l " +
                                  quote((dir_ / "log").string()) + " -w -o " +
                                  quote("-p " + std::to_string(port_) + " -k " + dir_.string() +
                                        " -c listen_addresses=127.0.0.1 -c fsync=off") +
                                  " start >/dev/null 2>&1";
        if (std::system(start.c_str()) != 0) {
            reason_ = "the PostgreSQL server did not start";
            return;
        }
        started_ = true;
        as_user_ = as_user;
    }
    ~PgServer() {
        // Immediate mode skips the orderly shutdown, since the folder is deleted next. Stopping
        // comes first so that the server is not running on files being removed.
        if (started_)
            std::system((as_user_ + quote((bin_ / "pg_ctl").string()) + " -D " + quote((dir_ / "data").string()) +
                         " -m immediate stop >/dev/null 2>&1")
                            .c_str());
        std::error_code ec;
        // Runs after a failed setup too; dir_ is empty just when PostgreSQL was not found.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    bool available() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }
    std::string url() const { return "postgresql://nimbrel@127.0.0.1:" + std::to_string(port_) + "/postgres"; }

private:
    fs::path bin_, dir_;
    int port_ = 0;
    bool started_ = false;
    std::string as_user_;
    std::string reason_;
};

}  // namespace shared_test
