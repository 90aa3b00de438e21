#include <ctime>

#include "common/text/text.h"

namespace acs::text {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};

Civil ToCivil(TimePoint tp, int64_t offset_seconds) {
  const auto ns = std::chrono::time_point_cast<nanoseconds>(tp) + seconds(offset_seconds);
  const auto day = std::chrono::floor<days>(ns);
  const std::chrono::year_month_day ymd(day);
  const int64_t in_day = (ns - day).count();  // nanoseconds since midnight, >= 0
  const int64_t secs = in_day / 1'000'000'000;
  return Civil{int(ymd.year()),       unsigned(ymd.month()),    unsigned(ymd.day()),
               unsigned(secs / 3600), unsigned(secs / 60 % 60), unsigned(secs % 60),
               in_day % 1'000'000'000};
}

// Writes n as exactly `width` decimal digits (n >= 0 and small enough).
char* PutDigits(char* p, uint64_t n, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = char('0' + n % 10);
    n /= 10;
  }
  return p + width;
}

// "YYYY-MM-DD<sep>hh:mm:ss" into p, returning the end.
char* PutDateTime(char* p, const Civil& c, char sep) {
  int year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  p = PutDigits(p, uint64_t(year), year > 9999 ? 5 : 4);
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = sep;
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  return p;
}

int64_t LocalOffsetSeconds(TimePoint tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(tp));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

Status TimeError(std::string_view s, std::string_view reason) {
  std::string m = "parsing time ";
  m += Quote(s);
  m += " as \"";
  m += kRFC3339Layout;
  m += "\": ";
  m += reason;
  return InvalidArgumentError(std::move(m));
}

// Parses s[pos, pos+len) as decimal digits within [lo, hi]; false when not.
bool Field(std::string_view s, size_t pos, size_t len, int lo, int hi, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint tp) {
  const Civil c = ToCivil(tp, 0);
  char buf[48];
  char* p = PutDateTime(buf, c, 'T');
  if (c.nanos != 0) {
    *p++ = '.';
    char* frac = p;
    p = PutDigits(p, uint64_t(c.nanos), 9);
    while (p > frac && p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

std::string FormatRFC3339(TimePoint tp) {
  const Civil c = ToCivil(tp, 0);
  char buf[40];
  char* p = PutDateTime(buf, c, 'T');
  *p++ = 'Z';
  return std::string(buf, p);
}

std::string FormatRFC3339Local(TimePoint tp) {
  const int64_t offset = LocalOffsetSeconds(tp);
  const Civil c = ToCivil(tp, offset);
  char buf[48];
  char* p = PutDateTime(buf, c, 'T');
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    *p++ = offset < 0 ? '-' : '+';
    p = PutDigits(p, uint64_t(minutes / 60), 2);
    *p++ = ':';
    p = PutDigits(p, uint64_t(minutes % 60), 2);
  }
  return std::string(buf, p);
}

std::string FormatSQLiteUTC(TimePoint tp) {
  const Civil c = ToCivil(tp, 0);
  char buf[40];
  char* p = PutDateTime(buf, c, ' ');
  return std::string(buf, p);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  if (s.size() < 20) return TimeError(s, "too short");
  int year, month, day, hour, minute, second;
  if (!Field(s, 0, 4, 0, 9999, &year) || s[4] != '-' || !Field(s, 5, 2, 1, 12, &month) ||
      s[7] != '-' || !Field(s, 8, 2, 1, 31, &day) || s[10] != 'T' ||
      !Field(s, 11, 2, 0, 23, &hour) || s[13] != ':' || !Field(s, 14, 2, 0, 59, &minute) ||
      s[16] != ':' || !Field(s, 17, 2, 0, 59, &second)) {
    return TimeError(s, "bad date or time");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  if (!ymd.ok()) return TimeError(s, "day out of range");
  // The clock counts nanoseconds in 64 bits: years outside 1678..2261 do not fit.
  if (year < 1678 || year > 2261) return TimeError(s, "year out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::string_view zone = s.substr(pos);
  int64_t offset = 0;
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Field(zone, 1, 2, 0, 23, &oh) ||
        zone[3] != ':' || !Field(zone, 4, 2, 0, 59, &om)) {
      return TimeError(s, "bad time zone");
    }
    offset = (int64_t{oh} * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  const auto ns = sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                  seconds(second - offset) + nanoseconds(nanos);
  return std::chrono::time_point_cast<TimePoint::duration>(ns);
}

}  // namespace acs::text
