// How an operating-system error reads in messages: its symbolic name, number
// and text, e.g. "EBUSY (16): Device or resource busy". Every message of
// src/linux that carries an errno is built here.
#pragma once

#include <string>

namespace kavra::linux_io {

std::string errno_text(int error_number);

// "<request> on <path> failed: <errno_text>".
std::string request_failed(const char* request, const std::string& path, int error_number);

}  // namespace kavra::linux_io
