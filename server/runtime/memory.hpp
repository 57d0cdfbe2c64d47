// How much memory this process may use, and the figures the runtime holds, sized from it.
//
// Under a memory limit (a container's --memory, a pod's limit, a unit's MemoryMax=) the kernel
// ends the process once its cgroup's charge reaches the limit, and every open connection with it.
// No connection is ever timed out or refused, so what patient peers may make the process hold has
// to be a share of that limit, not a number chosen for a large host. From 1 GiB up the figures are
// those of a large host.
//
// As in cpus.hpp, the parsers take file text, so that every format is tested from fixtures;
// cgroup_memory_limit() reads the real files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// cgroup v2 memory.max: bytes, or "max" (nothing).
std::optional<std::uint64_t> parse_memory_max(std::string_view text);

// cgroup v1 memory.limit_in_bytes: bytes. Unlimited reads as a page-rounded 2^63 - 1, which any
// machine's memory is tighter than.
std::optional<std::uint64_t> parse_limit_in_bytes(std::string_view text);

// The machine's memory, in bytes.
std::uint64_t physical_memory();

// The tightest memory limit on this process, over both hierarchies and every level from its own
// cgroup up to the mount; nothing when there is none or nothing can be read.
std::optional<std::uint64_t> cgroup_memory_limit();

// The tighter of physical_memory() and cgroup_memory_limit().
std::uint64_t usable_memory();

// What the runtime holds, for a process that may use `memory` bytes with `loops` event loops.
struct memory_plan {
  std::size_t held;            // settings::held_memory: long heads and unsent large answers
  std::size_t blocks_kept;     // freed blocks each loop's thread keeps (blocks.hpp)
  std::size_t states_kept;     // request states each loop's pool keeps (pool.hpp)
  std::size_t receive_bytes;   // the io_uring loop's shared receive buffers, per loop, at most
  int socket_buffer;           // SO_RCVBUF and SO_SNDBUF of every connection
  unsigned completions;        // each io_uring loop's completion queue entries (its submissions a 16th)
  bool operator==(const memory_plan&) const = default;
};
memory_plan plan_memory(std::uint64_t memory, unsigned loops);

// What a ring holds per completion entry: the entry (16 bytes) and a 16th of a submission entry
// (64 bytes) and its index (4).
inline constexpr std::size_t ring_bytes_per_completion = 16 + (64 + 4) / 16;

}  // namespace http
