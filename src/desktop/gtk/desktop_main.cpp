// nimbrel-desktop: the desktop application (service on loopback, window, clipboard hotkeys).
#include <iostream>

#include "desktop/gtk/launcher.h"

int main(int argc, char** argv) {
    try {
        return nimbrel::desktop::run_launcher(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "nimbrel-desktop: " << e.what() << "\n";
        return 1;
    }
}
