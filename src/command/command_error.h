// A failure the command reports on standard error as "varnostil: MESSAGE" and
// ends with the error status.
#pragma once

#include <stdexcept>
#include <string>

namespace varnostil::command {

class command_error : public std::runtime_error {
  public:
    explicit command_error(const std::string &message) : std::runtime_error(message) {}
};

// "TEXT: strerror(errno)".
std::string with_errno(const std::string &text, int error);

} // namespace varnostil::command
