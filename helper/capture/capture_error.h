// The error value of the capture paths; its text is the message itself.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vesko {

struct CaptureRecordError : std::exception {
  std::string description;

  explicit CaptureRecordError(std::string message) : description(std::move(message)) {}
  const char* what() const noexcept override { return description.c_str(); }
};

}  // namespace vesko
