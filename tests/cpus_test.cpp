// Reading the CPU quota from cgroup files: the formats of cgroup v2 and v1, finding this
// process's cgroup and the hierarchy's mount, the levels whose limits bind it, and the loop count.
#include "server/runtime/cpus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using http::cgroup_mount;
using std::nullopt;

TEST(CpuQuota, CgroupV2CpuMax) {
  struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", nullopt}, {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},   {"50000 100000\n", 1u},
      {"100000 100000", 1u},     {"1 100000\n", 1u},
      {"400000 50000\n", 8u},    {"", nullopt},
      {"200000\n", nullopt},     {"0 100000\n", nullopt},
      {"-1 100000\n", nullopt},  {"200000 0\n", nullopt},
      {"2e5 100000\n", nullopt}, {"200000 100000 1\n", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::parse_cpu_max(c.text), c.cpus) << c.text;
}

TEST(CpuQuota, CgroupV1CfsQuota) {
  struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"-1\n", "100000\n", nullopt}, {"200000\n", "100000\n", 2u}, {"250000\n", "100000\n", 3u},
      {"10000\n", "100000\n", 1u},   {"\n", "100000\n", nullopt},  {"200000\n", "x\n", nullopt},
      {"200000\n", "0\n", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::parse_cfs_quota(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  }
}

// A hybrid host: v1 controllers, cpu among them, and an empty cgroup2 hierarchy beside them.
constexpr const char* hybrid_cgroup =
    "9:name=systemd:/\n"
    "4:memory:/jobs/j1\n"
    "3:cpuset:/other\n"
    "2:cpu,cpuacct:/jobs/j1\n"
    "0::/\n";
constexpr const char* hybrid_mountinfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A container on a v2 host with its own cgroup namespace.
constexpr const char* container_cgroup = "0::/\n";
constexpr const char* container_mountinfo =
    "600 500 0:50 / / ro,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
    "610 600 0:60 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup rw\n";

TEST(CpuQuota, FindsTheProcessCgroup) {
  EXPECT_EQ(http::cgroup_path(hybrid_cgroup, true), "/");
  EXPECT_EQ(http::cgroup_path(hybrid_cgroup, false), "/jobs/j1");  // not cpuset's line
  EXPECT_EQ(http::cgroup_path(container_cgroup, true), "/");
  EXPECT_EQ(http::cgroup_path(container_cgroup, false), nullopt);
  EXPECT_EQ(http::cgroup_path("0::/system.slice/greeter.service", true),
            "/system.slice/greeter.service");
  EXPECT_EQ(http::cgroup_path("1:name=a:b:/x\n", false), nullopt);
  EXPECT_EQ(http::cgroup_path("", true), nullopt);
}

TEST(CpuQuota, FindsTheHierarchyMount) {
  auto v1 = http::find_cgroup_mount(hybrid_mountinfo, false);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->point, "/sys/fs/cgroup/cpu,cpuacct");  // past the optional field, not cpuset
  EXPECT_EQ(v1->root, "/");
  auto v2 = http::find_cgroup_mount(hybrid_mountinfo, true);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->point, "/sys/fs/cgroup/unified");
  EXPECT_EQ(http::find_cgroup_mount(container_mountinfo, false), nullopt);
  auto c = http::find_cgroup_mount(container_mountinfo, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->point, "/sys/fs/cgroup");
  // A bind-mounted sub-cgroup, its mount point escaped as the kernel writes it.
  auto b = http::find_cgroup_mount(
      "70 60 0:30 /kubepods/pod\\0401 /sys/fs/cgroup/my\\040cpu ro - cgroup cgroup ro,cpu\n",
      false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->root, "/kubepods/pod 1");
  EXPECT_EQ(b->point, "/sys/fs/cgroup/my cpu");
  EXPECT_EQ(http::find_cgroup_mount("garbage\n- cgroup2\n", true), nullopt);
}

TEST(CpuQuota, LevelsFromTheProcessCgroupUpToTheMount) {
  using dirs = std::vector<std::string>;
  cgroup_mount host{"/", "/sys/fs/cgroup"};
  EXPECT_EQ(http::cgroup_dirs(host, "/a/b"),
            (dirs{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}));
  EXPECT_EQ(http::cgroup_dirs(host, "/"), dirs{"/sys/fs/cgroup"});
  cgroup_mount bound{"/docker/x", "/sys/fs/cgroup/cpu"};
  EXPECT_EQ(http::cgroup_dirs(bound, "/docker/x"), dirs{"/sys/fs/cgroup/cpu"});
  EXPECT_EQ(http::cgroup_dirs(bound, "/docker/x/sub"),
            (dirs{"/sys/fs/cgroup/cpu/sub", "/sys/fs/cgroup/cpu"}));
  // Outside the mount's root (another cgroup namespace's view): the mount point alone.
  EXPECT_EQ(http::cgroup_dirs(bound, "/docker/xy"), dirs{"/sys/fs/cgroup/cpu"});
  EXPECT_EQ(http::cgroup_dirs(bound, "/../y"), dirs{"/sys/fs/cgroup/cpu"});
}

TEST(CpuQuota, LoopCountIsTheSmallerOfMaskAndQuota) {
  EXPECT_EQ(http::loops_for(15, 2u), 2u);
  EXPECT_EQ(http::loops_for(15, nullopt), 15u);
  EXPECT_EQ(http::loops_for(4, 8u), 4u);
  EXPECT_EQ(http::loops_for(1, nullopt), 1u);
  EXPECT_EQ(http::loops_for(8, 0u), 1u);
  EXPECT_GE(http::loop_count(), 1u);
  EXPECT_LE(http::loop_count(), http::usable_cpus());
}

}  // namespace
