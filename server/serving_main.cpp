// The serving program, which the supervisor (server/main.cpp) starts as its
// serving process with its own command line.
#include "server/server.hpp"

int main(int argc, char** argv) {
    coverage_start();
    server_config config{};
    startup_settings settings{};
    parse_serving_command_line(argc, argv, config, settings);
    run_serving(config, settings);
}
