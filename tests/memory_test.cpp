// The memory the process may use, from cgroup files (v2 and v1, the tightest level from its own
// cgroup up) and the machine's memory, and the figures the runtime sizes from it. The real files
// are read with fixtures bind-mounted over them in a private mount namespace, which needs root.
#include "server/runtime/memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "server/core/blocks.hpp"
#include "server/core/limits.hpp"
#include "server/runtime/cpus.hpp"

namespace {

using std::nullopt;
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = 1 << 30;

TEST(MemoryLimit, CgroupFiles) {
  struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } v2[] = {
      {"max\n", nullopt},      {"134217728\n", 128 * MiB}, {"67108864", 64 * MiB},
      {"0\n", 0},              {"", nullopt},              {"-1\n", nullopt},
      {"128M\n", nullopt},     {"1 2\n", nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(http::parse_memory_max(c.text), c.bytes) << c.text;
  // v1 writes unlimited as a page-rounded 2^63 - 1: a number, looser than any machine.
  EXPECT_EQ(http::parse_limit_in_bytes("9223372036854771712\n"), 9223372036854771712u);
  EXPECT_EQ(http::parse_limit_in_bytes("268435456\n"), 256 * MiB);
  EXPECT_EQ(http::parse_limit_in_bytes("max\n"), nullopt);
}

TEST(MemoryLimit, FindsTheMemoryHierarchy) {
  constexpr const char* cgroup = "5:devices:/\n4:memory:/jobs/j1\n2:cpu,cpuacct:/other\n0::/\n";
  constexpr const char* mountinfo =
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "40 32 0:36 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n";
  EXPECT_EQ(http::cgroup_path(cgroup, false, "memory"), "/jobs/j1");
  auto m = http::find_cgroup_mount(mountinfo, false, "memory");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->point, "/sys/fs/cgroup/memory");
  EXPECT_EQ(http::cgroup_dirs(*m, "/jobs/j1"),
            (std::vector<std::string>{"/sys/fs/cgroup/memory/jobs/j1", "/sys/fs/cgroup/memory/jobs",
                                      "/sys/fs/cgroup/memory"}));
}

}  // namespace

namespace http {
void PrintTo(const memory_plan& p, std::ostream* o) {
  *o << "{held " << p.held << ", blocks " << p.blocks_kept << ", states " << p.states_kept
     << ", receive " << p.receive_bytes << ", socket " << p.socket_buffer << ", completions " << p.completions << "}";
}
}  // namespace http

namespace {

TEST(MemoryPlan, LargeHostsKeepTheirFiguresAndLimitsShrinkThem) {
  const http::memory_plan large{256 * MiB, 2, 32, 8 * MiB, 64 * 1024, 16384};
  struct {
    std::uint64_t memory;
    unsigned loops;
    http::memory_plan plan;
  } cases[] = {
      {24 * GiB, 15, large},
      {1 * GiB, 15, large},
      {256 * GiB, 128, large},
      {256 * MiB, 2, {64 * MiB, 2, 32, 8 * MiB, 16 * 1024, 16384}},  // the Kubernetes example
      {128 * MiB, 15, {32 * MiB, 0, 17, 16 * MiB / 15, 8 * 1024, 2048}},
      {64 * MiB, 15, {16 * MiB, 0, 8, 8 * MiB / 15, 4 * 1024, 1024}},
      {64 * MiB, 2, {16 * MiB, 1, 32, 4 * MiB, 4 * 1024, 8192}},
      {16 * MiB, 4, {4 * MiB, 0, 8, 512 * 1024, 4 * 1024, 1024}},
      {8 * MiB, 8, {2 * MiB, 0, 2, 128 * 1024, 4 * 1024, 256}},  // the rings' fewest,
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::plan_memory(c.memory, c.loops), c.plan) << c.memory / MiB << " MiB, " << c.loops << " loops";
  }
}

TEST(MemoryPlan, WhatTheRuntimeKeepsLeavesHalfTheLimit) {
  // The budget and what every loop keeps, together; and a thousand connections whose socket
  // queues are full both ways (the kernel doubles each buffer) within a quarter.
  for (std::uint64_t memory = 64 * MiB; memory <= 64 * GiB; memory *= 2) {
    for (unsigned loops : {1u, 2u, 15u, 64u}) {
      http::memory_plan p = http::plan_memory(memory, loops);
      std::uint64_t per_loop = p.blocks_kept * http::blocks::size +
                               p.states_kept * (http::limits::input_buffer + http::limits::output_buffer) +
                               p.receive_bytes + p.completions * http::ring_bytes_per_completion;
      EXPECT_LE(p.held + loops * per_loop, memory / 2) << memory / MiB << " MiB, " << loops << " loops";
      EXPECT_LE(1024u * 4 * static_cast<std::uint64_t>(p.socket_buffer), memory / 4) << memory / MiB << " MiB";
    }
  }
}

// Runs `f` in a child of its own mount namespace with each of `files` covered by a fixture
// holding its text; returns what f returned, or nothing when the child failed.
template <class F>
std::optional<std::uint64_t> with_files(const std::vector<std::pair<std::string, std::string>>& files, F f) {
  int out[2];
  if (pipe(out) != 0) return nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    ::close(out[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    for (const auto& [path, text] : files) {
      char name[] = "/tmp/memory_test.XXXXXX";
      int fd = mkstemp(name);
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
      ::close(fd);
      if (mount(name, path.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(4);
      unlink(name);
    }
    std::uint64_t v = f();
    _exit(write(out[1], &v, sizeof v) == sizeof v ? 0 : 5);
  }
  ::close(out[1]);
  std::uint64_t v = 0;
  bool got = read(out[0], &v, sizeof v) == sizeof v;
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullopt;
  return v;
}

TEST(MemoryLimit, ReadsTheTightestLevelOfEitherHierarchy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the cgroup files are covered by fixtures in a private mount namespace";
  // The levels that have a limit file, own cgroup first, in whichever hierarchy has them.
  std::vector<std::string> files;
  std::string unlimited;
  for (bool v2 : {true, false}) {
    for (const std::string& dir : http::own_cgroup_dirs(v2, "memory")) {
      std::string file = dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
      if (access(file.c_str(), F_OK) != 0) continue;
      files.push_back(file);
      unlimited = v2 ? "max\n" : "9223372036854771712\n";
    }
    if (!files.empty()) break;
  }
  if (files.empty()) GTEST_SKIP() << "no cgroup memory limit files here to cover";
  auto all = [&](const std::string& text) {
    std::vector<std::pair<std::string, std::string>> f;
    for (const std::string& path : files) f.emplace_back(path, text);
    return f;
  };
  auto limit = [] { return http::cgroup_memory_limit().value_or(0); };
  auto usable = [] { return http::usable_memory(); };

  auto own = all(unlimited);
  own.front().second = "67108864\n";
  EXPECT_EQ(with_files(own, limit), 64 * MiB) << files.front();
  auto top = all("268435456\n");
  top.back().second = "100663296\n";  // the mount's own level, the loosest place to look
  EXPECT_EQ(with_files(top, limit), 96 * MiB) << files.back();
  EXPECT_EQ(with_files(top, usable), std::min<std::uint64_t>(96 * MiB, http::physical_memory()));
  EXPECT_EQ(with_files(all(unlimited), usable), http::physical_memory());
}

}  // namespace
