// The play/pause media key, pressed on the user's behalf.
#pragma once

namespace vesko::platform {

// Main thread. Presses and releases play/pause for whatever owns playback.
// False only when the request cannot be built; whether anything plays or
// reacts is not observed, and nobody to send it to is no failure.
bool pressPlayPause();

}  // namespace vesko::platform
