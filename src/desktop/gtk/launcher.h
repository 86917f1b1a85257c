// The desktop launcher: service on a background thread on loopback, clipboard hotkeys, the main
// window, and the window's event loop on the main thread.
#pragma once

namespace nimbrel::desktop {

// Runs the desktop application until its window closes; returns the exit code.
int run_launcher(int argc, char** argv);

}  // namespace nimbrel::desktop
