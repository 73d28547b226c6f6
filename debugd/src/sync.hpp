// The file sync service: STAT, LIST, RECV and SEND requests carried inside a
// stream's data.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "session.hpp"

namespace debugd::error {
inline constexpr std::string_view unknown_request = "unknown request";
inline constexpr std::string_view path_too_long = "path too long";
inline constexpr std::string_view bad_send = "bad SEND";
} // namespace debugd::error

namespace debugd::sync {

constexpr std::size_t max_path = 4096;
constexpr std::size_t max_data = 65536;

std::unique_ptr<Service> service();

struct Request {
    enum class Kind { stat, list, recv, send } kind;
    std::uint32_t path_length;
};

// The 8-byte request header; an error stops the service without a reply.
Result<Request> request_header(std::span<const std::uint8_t, 8> head);

// A SEND's "path,mode" text: the target path and its mode.
std::pair<std::string, std::uint32_t> split_mode(const std::string& spec);

// Serves requests until the host sends one it does not handle or the stream
// ends; the error says why it stopped (it never stops otherwise).
Result<> serve(StreamReader& in, StreamWriter& out);

} // namespace debugd::sync
