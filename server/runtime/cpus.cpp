#include "server/runtime/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace http {

// If the affinity call fails, the count of online CPUs stands in; sysconf returns -1 on error,
// which becomes 1.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// A whole decimal number, nothing else.
std::optional<long long> number(std::string_view s) {
  long long v = 0;
  // from_chars accepts a minus sign but no leading space or plus, so callers trim first. A value
  // too large for long long yields nothing, while "-1" parses and is turned down later by
  // whole_cpus().
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<unsigned> whole_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up without adding to quota first, which could overflow: 150000 over 100000 gives 1 + 1
  // = 2, and 50000 over 100000 gives 0 + 1 = 1. The cap below keeps the cast to unsigned from
  // cutting off high bits.
  long long n = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::min<long long>(n, 1 << 20));
}

// Splits at runs of `sep`.
std::vector<std::string_view> fields(std::string_view s, char sep) {
  // The pieces are views into `s`, so its text must outlive them. Empty fields are never produced:
  // "a,,b" gives "a" and "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == sep) {
      ++i;
      continue;
    }
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Compares whole entries, so "cpuset" or "cpuacct" does not count as "cpu".
bool has_token(std::string_view list, std::string_view token) {
  for (std::string_view t : fields(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

// mountinfo writes space, tab, newline and backslash in paths as \ and three octal digits.
std::string unescape(std::string_view s) {
  auto octal = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps all three digits inside `s`; "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a
    // space. A backslash without three octal digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

template <class F>
void each_line(std::string_view text, F f) {
  // A last line without a newline is still passed on, and a final newline adds no empty line after
  // it.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

std::optional<unsigned> parse_cpu_max(std::string_view text) {
  std::vector<std::string_view> f = fields(trim(text), ' ');
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  auto quota = number(f[0]);
  auto period = number(f[1]);
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

std::optional<unsigned> parse_cfs_quota(std::string_view quota, std::string_view period) {
  auto q = cgroup_number(quota);
  auto p = cgroup_number(period);
  if (!q || !p) return std::nullopt;
  return whole_cpus(*q, *p);
}

std::optional<long long> cgroup_number(std::string_view text) { return number(trim(text)); }

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::string s{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (f.bad()) return std::nullopt;
  return s;
}

std::optional<std::string> cgroup_path(std::string_view proc_cgroup, bool v2,
                                       std::string_view controller) {
  std::optional<std::string> found;
  each_line(proc_cgroup, [&](std::string_view line) {
    if (found) return;
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    std::size_t a = line.find(':');
    if (a == std::string_view::npos) return;
    std::size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    std::string_view id = line.substr(0, a);
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string_view path = line.substr(b + 1);
    bool match = v2 ? id == "0" && controllers.empty() : has_token(controllers, controller);
    if (match && !path.empty() && path.front() == '/') found = std::string(path);
  });
  return found;
}

std::optional<cgroup_mount> find_cgroup_mount(std::string_view mountinfo, bool v2,
                                              std::string_view controller) {
  std::optional<cgroup_mount> found;
  each_line(mountinfo, [&](std::string_view line) {
    if (found) return;
    // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS"
    std::vector<std::string_view> f = fields(line, ' ');
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) return;
    std::string_view type = dash[1];
    bool match = v2 ? type == "cgroup2" : type == "cgroup" && has_token(dash[3], controller);
    if (match) found = cgroup_mount{unescape(f[3]), unescape(f[4])};
  });
  return found;
}

std::vector<std::string> cgroup_dirs(const cgroup_mount& m, std::string_view path) {
  std::vector<std::string> dirs;
  std::string_view root = m.root == "/" ? std::string_view{} : std::string_view{m.root};
  // The match must end at a path boundary: root "/a" covers "/a" and "/a/b" but not "/ab".
  bool inside = path.substr(0, root.size()) == root &&
                (path.size() == root.size() || path[root.size()] == '/');
  std::string_view rel = inside ? path.substr(root.size()) : std::string_view{};
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // For "/a/b" this adds the directories for "/a/b", "/a" and then the bare mount point, where the
  // empty `rel` ends the loop.
  for (;;) {
    dirs.push_back(m.point + std::string(rel));
    if (rel.empty()) break;
    rel = rel.substr(0, rel.rfind('/'));
  }
  return dirs;
}

unsigned loops_for(unsigned cpus, std::optional<unsigned> quota) {
  unsigned n = quota ? std::min(cpus, *quota) : cpus;
  return std::max(n, 1u);
}

std::vector<std::string> own_cgroup_dirs(bool v2, std::string_view controller) {
  auto mountinfo = read_text("/proc/self/mountinfo");
  auto proc_cgroup = read_text("/proc/self/cgroup");
  if (!mountinfo || !proc_cgroup) return {};
  auto mount = find_cgroup_mount(*mountinfo, v2, controller);
  auto path = cgroup_path(*proc_cgroup, v2, controller);
  if (!mount || !path) return {};
  return cgroup_dirs(*mount, *path);
}

std::optional<unsigned> cpu_quota() {
  std::optional<unsigned> quota;
  for (const std::string& dir : own_cgroup_dirs(true, "cpu")) {
    if (auto text = read_text(dir + "/cpu.max")) quota = tighter(quota, parse_cpu_max(*text));
  }
  for (const std::string& dir : own_cgroup_dirs(false, "cpu")) {
    auto q = read_text(dir + "/cpu.cfs_quota_us");
    auto p = read_text(dir + "/cpu.cfs_period_us");
    if (q && p) quota = tighter(quota, parse_cfs_quota(*q, *p));
  }
  return quota;
}

unsigned loop_count() {
  return loops_for(usable_cpus(), cpu_quota());
}

}  // namespace http
