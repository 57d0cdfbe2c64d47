#include "server/runtime/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <string>

#include "server/core/blocks.hpp"
#include "server/core/limits.hpp"
#include "server/runtime/cpus.hpp"

namespace http {

namespace {

std::optional<std::uint64_t> bytes(std::string_view text) {
  auto n = cgroup_number(text);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

std::optional<std::uint64_t> tighter(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

std::optional<std::uint64_t> parse_memory_max(std::string_view text) { return bytes(text); }

std::optional<std::uint64_t> parse_limit_in_bytes(std::string_view text) { return bytes(text); }

std::uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> cgroup_memory_limit() {
  std::optional<std::uint64_t> limit;
  for (const std::string& dir : own_cgroup_dirs(true, "memory")) {
    if (auto text = read_text(dir + "/memory.max")) limit = tighter(limit, parse_memory_max(*text));
  }
  for (const std::string& dir : own_cgroup_dirs(false, "memory")) {
    if (auto text = read_text(dir + "/memory.limit_in_bytes")) {
      limit = tighter(limit, parse_limit_in_bytes(*text));
    }
  }
  return limit;
}

std::uint64_t usable_memory() {
  return tighter(physical_memory(), cgroup_memory_limit()).value_or(physical_memory());
}

memory_plan plan_memory(std::uint64_t memory, unsigned loops) {
  const std::uint64_t n = std::max(loops, 1u);
  memory_plan p;
  // A quarter: the rest is for the shares below, the process itself and what every connection
  // costs outside the budget (its task, its socket, the kernel's queues). 256 MiB, the most, holds
  // 250 heads at the read limit at once.
  p.held = static_cast<std::size_t>(std::min<std::uint64_t>(256u << 20, memory / 4));
  // Blocks kept are outside the budget: all loops' together within a sixteenth, else one each,
  // else none (a long head then maps its block afresh).
  std::uint64_t block_share = memory / 16;
  p.blocks_kept = 2 * n * blocks::size <= block_share ? 2 : n * blocks::size <= block_share ? 1 : 0;
  // Request states kept for the next burst: all loops' within a 64th, at least one (the next lone
  // request), at most 32. A state holds its input buffer and, grown, an output buffer's worth.
  constexpr std::uint64_t state = limits::input_buffer + limits::output_buffer;
  p.states_kept = static_cast<std::size_t>(std::clamp<std::uint64_t>(memory / 64 / (n * state), 1, 32));
  // The io_uring loops' shared receive buffers, all loops' within an eighth: 8 MiB each, the most
  // (4,096 of 2 KiB), are touched only as far as the load ever needed, but then stay until the
  // loop goes quiet.
  p.receive_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(8u << 20, memory / 8 / n));
  // A connection's queues pin up to twice this each way in the kernel (it doubles the value for
  // its bookkeeping), which cgroup v2 charges to the same limit: a 4,096th of the memory for the
  // four, so that a thousand peers that neither send nor read what is queued take a quarter of
  // it, as the budget does. 64 KiB, the most, from 1 GiB; 4 KiB at least, so that a window still
  // carries a request head of some length.
  p.socket_buffer = static_cast<int>(
      std::clamp<std::uint64_t>(std::bit_floor(std::max<std::uint64_t>(memory / 16384, 1)), 4096, 64 * 1024));
  // The io_uring rings, all loops' within a 128th: 16,384 completions each (about 330 KiB with
  // their submissions), the most, since a full queue ends multishot receives and the rearming adds
  // rounds; under a tight limit a loop has fewer connections to complete for. 256 at least.
  p.completions = static_cast<unsigned>(std::bit_floor(std::clamp<std::uint64_t>(
      memory / 128 / n / ring_bytes_per_completion, 256, 16384)));
  return p;
}

}  // namespace http
