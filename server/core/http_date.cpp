#include "server/core/http_date.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace http {
namespace {

struct civil {
  std::int64_t year;
  int month, day, hour, minute, second, weekday;  // month 1-12, weekday 0 = Sunday
};

// The proleptic Gregorian calendar by arithmetic alone: gmtime_r takes the time-zone lock, and
// the Date header has no use for a zone.
civil to_civil(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  civil c{};
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);

  // Days to year/month/day, counting eras of 400 years from 0000-03-01 so leap days fall last.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

void two(int v, char* out) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

void four(std::int64_t v, char* out) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The forms have room for four digits of year only; a clock outside 0000-9999 is held at the edge.
constexpr std::int64_t min_time = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t max_time = 253402300799;  // 9999-12-31 23:59:59

std::int64_t clamp(std::time_t t) {
  std::int64_t v = static_cast<std::int64_t>(t);
  return v < min_time ? min_time : v > max_time ? max_time : v;
}

// Two-digit fields with sep between them: "08:49:37".
void twos(std::initializer_list<int> fields, char sep, char* out) {
  for (const int* v = fields.begin(); v != fields.end(); ++v) {
    if (v != fields.begin()) *out++ = sep;
    two(*v, out);
    out += 2;
  }
}

void format_log(const civil& c, char* out) {
  four(c.year, out);
  out[4] = '/';
  twos({c.month, c.day}, '/', out + 5);
  out[10] = ' ';
  twos({c.hour, c.minute, c.second}, ':', out + 11);
}

}  // namespace

void format_imf_date(std::time_t t, char* out) {
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  civil c = to_civil(clamp(t));
  for (int i = 0; i < 3; ++i) out[i] = days[c.weekday * 3 + i];
  out[3] = ',';
  out[4] = ' ';
  two(c.day, out + 5);
  out[7] = ' ';
  for (int i = 0; i < 3; ++i) out[8 + i] = months[(c.month - 1) * 3 + i];
  out[11] = ' ';
  four(c.year, out + 12);
  out[16] = ' ';
  twos({c.hour, c.minute, c.second}, ':', out + 17);
  std::memcpy(out + 25, " GMT", 4);
}

date_cache::date_cache(std::string_view fixed) : fixed_(true) {
  fixed.copy(text_, imf_date_size);
}

void date_cache::refresh() {
  if (fixed_) return;
  // The coarse clock is read from the vDSO without a system call; its few milliseconds of lag
  // only delay the moment the second turns over.
  timespec ts{};
  std::time_t s = clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0 ? ts.tv_sec : std::time(nullptr);
  if (s != second_) {
    format_imf_date(s, text_);
    second_ = s;
  }
}

void format_log_time(std::time_t t, char* out) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    // Out of the zone database's range: UTC still gives the operator a readable stamp.
    format_log(to_civil(clamp(t)), out);
    return;
  }
  civil c{};
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;  // 60 only on a leap second, which still fits two digits
  format_log(c, out);
}

}  // namespace http
