// The system-audio file: mono float at the tap's rate in, the meeting audio
// format on disk and out to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesko {

class SystemTrackFile {
 public:
  virtual ~SystemTrackFile() = default;  // completes the file
  // Converts frames of mono audio at the source rate, appends the result to
  // the file and leaves its bytes in converted (emptied first). false when
  // the file did not take all of them.
  virtual bool append(const float* mono, uint32_t frames, std::vector<uint8_t>& converted) = 0;
  // Ends the track: appends what the converter still holds and leaves its
  // bytes in converted; false when the file did not take them.
  virtual bool finish(std::vector<uint8_t>& converted) = 0;
  // The errno of the first append that failed, 0 while none has.
  virtual int firstError() const = 0;
};

// Creates the file at path, replacing one that exists. none, with a status
// (an errno value or the converter's code), when it cannot.
std::unique_ptr<SystemTrackFile> createSystemTrackFile(const std::string& path,
                                                       double sourceRate,
                                                       int32_t* status);

}  // namespace vesko
