/*
 * Compares the HTTP date formatter with known instants, a date cache with the running clock, and
 * the local-time log stamp with known results in several zones. Both string helpers put a sentinel
 * byte directly behind the expected output, so a formatter that writes one byte too many fails
 * even when its text is right. The log tests change TZ, which belongs to the whole process, so
 * their fixture saves it before each test and puts it back afterwards.
 */
#include "server/core/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string imf(std::time_t t) {
  char buf[http::imf_date_size + 1];
  buf[http::imf_date_size] = '#';  // must stay untouched
  http::format_imf_date(t, buf);
  EXPECT_EQ(buf[http::imf_date_size], '#');
  // The sentinel stands where a terminator would be, so the length has to be given.
  return std::string(buf, http::imf_date_size);
}

TEST(http_date, imf_fixdate) {
  struct row {
    std::time_t t;
    const char* date;
    const char* why;
  };
  const row rows[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "the example instant"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "the epoch"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "leap day of a century leap year"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT", "last second of it"},
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT", "and the day after"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT", "year end"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT", "an ordinary leap day"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT", "2100 has no 29 February"},
      {1797844492, "Mon, 21 Dec 2026 09:14:52 GMT", "every field two digits"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "before the epoch"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT", "past four digits of year the date holds"},
  };
  for (const row& r : rows) EXPECT_EQ(imf(r.t), r.date) << r.why;
}

TEST(http_date, cache_follows_the_clock) {
  // The cache reads the coarse clock, which may trail time() by a tick: accept the second before.
  auto current = [](std::string_view d) {
    std::time_t now = std::time(nullptr);
    return d == imf(now) || d == imf(now - 1);
  };
  http::date_cache c;
  std::string first(c.now());
  EXPECT_TRUE(current(first)) << first;
  // Once the second has turned, the cache must have moved on with it.
  std::time_t start = std::time(nullptr);
  // Waits at most about 1.5 s (150 rounds of 10 ms), enough for time() to pass the next full
  // second.
  for (int i = 0; i < 150 && std::time(nullptr) <= start; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string later(c.now());
  EXPECT_NE(later, first);
  EXPECT_TRUE(current(later)) << later;
}

// Log lines use local time; a zone given as a POSIX rule needs no zone files.
class log_time : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one are different settings, so presence is kept apart from the
    // value.
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static std::string at(std::time_t t, const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    char buf[20];
    buf[19] = '#';
    http::format_log_time(t, buf);
    EXPECT_EQ(buf[19], '#');
    return std::string(buf, 19);
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(log_time, local_date_and_time) {
  EXPECT_EQ(at(1797844492, "UTC0"), "2026/12/21 09:14:52");
  // POSIX offsets count westward, so XYZ-9:30 is ahead of UTC: 09:14:52 plus 9:30 gives 18:44:52,
  // while XYZ10 below goes back ten hours.
  EXPECT_EQ(at(1797844492, "XYZ-9:30"), "2026/12/21 18:44:52") << "east of Greenwich";
  EXPECT_EQ(at(1797844492, "XYZ10"), "2026/12/20 23:14:52") << "west, across midnight";
  EXPECT_EQ(at(951782400, "UTC0"), "2000/02/29 00:00:00") << "leap day";
}

}  // namespace
