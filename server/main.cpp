#include "server/server.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The connection children exit after the change of root, where the leak
// checker cannot read /proc; its failure would swallow their log lines.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
#if defined(SELVIN_COVERAGE)
    coverage_start();
#endif
    server_config config{};
    startup_settings settings{};
    parse_command_line(argc, argv, config, settings);
    run_server(config, settings, argv);
}
