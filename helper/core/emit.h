// The one writer of result lines on standard output.
#pragma once

#include <string>

#include "helper/core/json.h"

namespace vesko {

// Writes the object as one compact line followed by a newline, as one unit
// under a process-wide lock. Ends the process with exit code 5 ("helper
// response encoding failed") when the object cannot be encoded or its text is
// longer than maxJSONLineBytes; nothing reaches standard output then.
void emitJSON(const json::Object& object);

// The same, but a failed write (the host has gone) returns false instead of
// ending the process, for callers that must undo something first.
[[nodiscard]] bool tryEmitJSON(const json::Object& object);

// The encoding step alone: the line with its newline, or false when it must be
// refused. Exposed for tests and benchmarks.
bool encodeJSONLine(const json::Object& object, json::TextBuffer& line);

// Writes all of data to fd, retrying short writes and EINTR. False when a
// write failed.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace vesko
