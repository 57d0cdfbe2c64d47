// How many event loops this process should run: the CPUs it may use, capped by the CPU quota of
// its cgroup. A quota of 2 CPUs on a 15-CPU host allows 2 CPUs' worth of time per period, so 15
// busy threads would spend most of each period throttled.
//
// The parsers take file text, so that every format is tested from fixtures; cpu_quota() reads
// the real files. Finding this process's cgroups serves the memory limit too (memory.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The number of CPUs of this process's affinity mask, at least 1.
unsigned usable_cpus();

// cgroup v2 cpu.max, "QUOTA PERIOD" in microseconds or "max PERIOD": the quota in whole CPUs,
// rounded up; nothing when unlimited or not in that form.
std::optional<unsigned> parse_cpu_max(std::string_view text);

// cgroup v1 cpu.cfs_quota_us ("-1": unlimited) over cpu.cfs_period_us, rounded up.
std::optional<unsigned> parse_cfs_quota(std::string_view quota, std::string_view period);

// The path of this process's cgroup in /proc/self/cgroup text: the v2 line ("0::/a/b"), or the
// v1 line whose controllers include `controller` ("4:cpu,cpuacct:/a/b").
std::optional<std::string> cgroup_path(std::string_view proc_cgroup, bool v2,
                                       std::string_view controller = "cpu");

// Where a cgroup hierarchy is mounted, from /proc/self/mountinfo text: the cgroup2 mount, or the
// v1 mount that carries `controller`. `root` is the cgroup seen at `point`.
struct cgroup_mount {
  std::string root;
  std::string point;
};
std::optional<cgroup_mount> find_cgroup_mount(std::string_view mountinfo, bool v2,
                                              std::string_view controller = "cpu");

// The directories whose limits bind a process in cgroup `path`, from its own up to the mount
// point; only the mount point when the path lies outside the mount's root (a cgroup namespace).
std::vector<std::string> cgroup_dirs(const cgroup_mount& m, std::string_view path);

// This process's cgroup directories in one hierarchy (v2, or the v1 one that carries
// `controller`), its own first, up to the mount; none when that cannot be read.
std::vector<std::string> own_cgroup_dirs(bool v2, std::string_view controller);

// A cgroup file's single number ("200000\n"); nothing when it holds anything else.
std::optional<long long> cgroup_number(std::string_view text);

// A whole file's text; nothing when it cannot be read.
std::optional<std::string> read_text(const std::string& path);

// The loop count for `cpus` usable CPUs under `quota`: the smaller of the two, at least 1.
unsigned loops_for(unsigned cpus, std::optional<unsigned> quota);

// The tightest quota on this process, over both hierarchies and every level up to the mount;
// nothing when there is none or nothing can be read.
std::optional<unsigned> cpu_quota();

// loops_for(usable_cpus(), cpu_quota()).
unsigned loop_count();

}  // namespace http
