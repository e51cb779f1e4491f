// The termination signals' set and handlers, which the supervisor and the
// serving program (and, in a coverage build, their counters' hooks) share:
// apart from supervisor.cpp, which looks up users and groups through the
// system's name service and so is not linked into the static serving
// program.
#include <csignal>

#include "server/server.hpp"

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : termination_signals) sigaddset(&set, signal_number);
    return set;
}

void set_signal_handlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler != nullptr ? handler : SIG_DFL;
    // While the handler runs, the other three stay blocked too: a second
    // signal between its removal of the socket file and its signal to the
    // group would otherwise end it on a failed removal, leaving the
    // serving process running without a supervisor.
    action.sa_mask = termination_set();
    action.sa_flags = 0;
    for (int signal_number : termination_signals)
        (void)sigaction(signal_number, &action, nullptr);
}
