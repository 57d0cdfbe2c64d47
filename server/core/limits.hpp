// Every number that shows on the wire, in one place, each with its reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http::limits {

// A connection's input buffer: one read's worth. Heads that fit it are parsed in place.
inline constexpr std::size_t input_buffer = 4096;

// Answers gathered for one write before it is made, when requests are pipelined.
inline constexpr std::size_t output_buffer = 4096;

// The request head limit (1 MiB), past which the answer is 431. Bytes are counted as read from
// the socket, so the read limit adds one input buffer: a head of exactly the limit is accepted
// whatever the read boundaries.
inline constexpr std::size_t head = 1 << 20;
inline constexpr std::size_t head_read = head + input_buffer;

// The response writer's body buffer: a body up to this size gets an automatic Content-Length;
// past it, what the handler writes is passed on (chunked on HTTP/1.1).
inline constexpr std::size_t body_buffer = 2048;

// Content-type sniffing looks at no more than the first 512 bytes of a body.
inline constexpr std::size_t sniff_window = 512;

// An unread request body at least this long is not read at all, and a longer one of unknown
// length not past it + 1: the connection closes instead, with the closing pause.
inline constexpr std::uint64_t unread_body = 256 * 1024;

// The fixed answers read and drop up to this much of a request body before answering.
inline constexpr std::uint64_t fixed_answer_discard = 4096;

// Chunked request bodies: a size line with its extensions, and the whole trailer section.
inline constexpr std::uint32_t chunk_size_line = 4096;
inline constexpr std::uint32_t chunk_trailer = 64 * 1024;

// TCP keep-alive on every connection: first probe and interval.
inline constexpr std::chrono::seconds keep_alive_period{180};

// The closing procedure: after the sending side is shut, the socket stays open this long so that
// the peer reads the answer before a reset can destroy it.
inline constexpr std::chrono::milliseconds closing_pause{500};

// Accept back-off after a temporary failure: the first wait, doubled on each further failure in a
// row, up to the last.
inline constexpr std::chrono::milliseconds accept_first_delay{5};
inline constexpr std::chrono::milliseconds accept_max_delay{1000};

}  // namespace http::limits
