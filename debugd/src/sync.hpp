// The file sync service: STAT, LIST, RECV and SEND requests carried inside a
// stream's data.
#pragma once

#include <memory>

#include "session.hpp"

namespace debugd::sync {

constexpr std::size_t max_path = 4096;
constexpr std::size_t max_data = 65536;

std::unique_ptr<Service> service();

// Serves requests until the host sends one it does not handle or the stream
// ends; returns why it stopped.
std::string serve(StreamReader& in, StreamWriter& out);

} // namespace debugd::sync
