// deadline_after and deadline_left_ms: the clock that bounds the header's
// wait and the lingering close.
#include <gtest/gtest.h>

#include <ctime>

#include "base/records.hpp"

namespace {

TEST(Deadline, MillisecondsLeftCountDownToZero) {
    // The machine may be slow: a bound of a second leaves room for it.
    int left = deadline_left_ms(deadline_after(60000));
    EXPECT_LE(left, 60000);
    EXPECT_GT(left, 59000);
    EXPECT_EQ(deadline_left_ms(deadline_after(0)), 0);
    EXPECT_EQ(deadline_left_ms(deadline_after(-5000)), 0);
    // A millisecond part carries into the seconds.
    timespec deadline = deadline_after(1999);
    EXPECT_LT(deadline.tv_nsec, 1000000000);
    EXPECT_GT(deadline_left_ms(deadline), 999);
}

TEST(Deadline, FarDeadlinesFitAPollTimeOut) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec far = now;
    far.tv_sec += 100000000;  // three years
    EXPECT_EQ(deadline_left_ms(far), 1000000000);
    timespec past = now;
    past.tv_sec -= 100000000;
    EXPECT_EQ(deadline_left_ms(past), 0);
}

}  // namespace
