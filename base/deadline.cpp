/*
 * Turns a time-out into an absolute monotonic time and back into the milliseconds left, so changes
 * to the wall clock do not move it.
 */
#include <ctime>

#include "base/records.hpp"

timespec deadline_after(int milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    // One carry is enough, both parts being below a second: 0.7 s plus 1500 ms becomes 2 s and
    // 200000000 ns.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

int deadline_left_ms(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                   (deadline.tv_nsec - now.tv_nsec) / 1000000;
    if (ms <= 0) return 0;
    // A poll time-out is an int; a billion milliseconds is eleven days.
    return ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
}
