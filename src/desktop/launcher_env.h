// Start-up pieces of the desktop launcher that need no window: environment defaults, the port,
// and the wait until the service accepts connections.
#pragma once
#include <chrono>
#include <string>

namespace nimbrel::desktop {

inline constexpr const char* HOST = "127.0.0.1";

// Defaults of the desktop build, set only where the variable is unset: the telemetry address and
// token (build settings) and NIMBREL_DESKTOP=1.
void set_env_defaults(const std::string& telemetry_url, const std::string& telemetry_token);

// NIMBREL_PORT as a port number, 8765 when unset; throws std::invalid_argument for anything that
// is not an integer from 1 to 65535.
int port_from_env();

// True as soon as a TCP connection to host:port succeeds (each try waits 0.5 s at most, then
// 0.1 s between tries); false once `limit` has passed on the monotonic clock.
bool wait_until_ready(const std::string& host, int port,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A build's telemetry token: empty or 32 characters of letters, digits, "-" and "_".
bool valid_telemetry_token(const std::string& token);

}  // namespace nimbrel::desktop
