/*
 * Starts the supervisor, once the command line has filled in both settings structs.
 */
#include "server/server.hpp"

int main(int argc, char** argv) {
    coverage_start();
    server_config config{};
    startup_settings settings{};
    parse_command_line(argc, argv, config, settings);
    run_server(config, settings, argv);
}
