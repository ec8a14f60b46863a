/*
 * Keeps the numbered taps, devices and IO procs behind the capture interface and passes the real
 * work to a device's mixer and the backend's hooks. Calls look a device up under the lock, then
 * work on their shared pointer without it, so a device removed meanwhile stays alive until they
 * finish. Starting opens the streams before the mixer runs the proc; destroying a device stops its
 * procs, closes it and only then forgets it.
 */
#include "platform/audio_capture/mixing_capture.h"

namespace vesko::platform {

AudioStatus MixingAudioCapture::createProcessTap(const TapDescription& d, AudioObjectID* tap) {
  MutexLock hold(m_);
  AudioObjectID id = nextId_++;
  taps_.add(id, d);
  *tap = id;
  return 0;
}

AudioStatus MixingAudioCapture::readTapUID(AudioObjectID tap, std::string* uid) {
  return taps_.readUID(tap, uid);
}

AudioStatus MixingAudioCapture::writeTapDescription(AudioObjectID tap, const TapDescription& d) {
  if (AudioStatus s = taps_.write(tap, d); s != 0)
    return s;
  // Only a description that was stored reaches the backend; an unknown tap ends above.
  tapChanged(tap, d);
  return 0;
}

AudioStatus MixingAudioCapture::destroyProcessTap(AudioObjectID tap) {
  // Held over both the search and the removal, so that addDevice() cannot enter a device in
  // between.
  MutexLock hold(m_);
  for (auto& [id, dev] : devices_)
    if (dev->tap == tap)
      return kAudioUnsupportedOperationError;  // still carried
  return taps_.destroy(tap);
}

AudioObjectID MixingAudioCapture::addDevice(std::shared_ptr<CaptureDevice> dev) {
  MutexLock hold(m_);
  AudioObjectID id = nextId_++;
  devices_[id] = std::move(dev);
  return id;
}

std::shared_ptr<CaptureDevice> MixingAudioCapture::device(AudioObjectID id) {
  MutexLock hold(m_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

AudioStatus MixingAudioCapture::destroyAggregateDevice(AudioObjectID device) {
  auto dev = this->device(device);
  if (!dev)
    return kAudioBadObjectError;
  // The device must still be in the table here, since stopDevice() finds it by its number.
  for (IOProcID id : dev->procs.ids())
    (void)stopDevice(device, id);
  closeDevice(*dev);
  MutexLock hold(m_);
  devices_.erase(device);
  return 0;
}

AudioStatus MixingAudioCapture::readInputStreamFormat(AudioObjectID device, AudioFormat* format) {
  auto dev = this->device(device);
  if (!dev)
    return kAudioBadObjectError;
  *format = dev->format;
  return 0;
}

AudioStatus MixingAudioCapture::createIOProc(AudioObjectID device,
                                             SerialQueue& queue,
                                             IOBlock block,
                                             IOProcID* id) {
  auto dev = this->device(device);
  if (!dev)
    return kAudioBadObjectError;
  auto proc = dev->mixer->makeProc(queue, std::move(block));
  IOProcID made;
  {
    MutexLock hold(m_);
    // Drawn from the same counter as taps and devices, so a number never stands for two objects.
    made = nextId_++;
  }
  dev->procs.add(made, proc);
  *id = made;
  return 0;
}

AudioStatus MixingAudioCapture::startDevice(AudioObjectID device, IOProcID id) {
  auto dev = this->device(device);
  auto proc = dev ? dev->procs.find(id) : nullptr;
  if (!proc)
    return kAudioBadObjectError;
  // Called at each start, so a backend's hook must cope with a device that is already open. If it
  // fails, the proc stays stopped.
  if (AudioStatus s = openDevice(*dev); s != 0)
    return s;
  dev->mixer->start(proc);
  return 0;
}

AudioStatus MixingAudioCapture::stopDevice(AudioObjectID device, IOProcID id) {
  auto dev = this->device(device);
  auto proc = dev ? dev->procs.find(id) : nullptr;
  if (!proc)
    return kAudioBadObjectError;
  // The streams stay open; closeDevice() is called only when the device is destroyed.
  dev->mixer->stop(proc);
  return 0;
}

AudioStatus MixingAudioCapture::destroyIOProc(AudioObjectID device, IOProcID id) {
  auto dev = this->device(device);
  if (!dev)
    return kAudioBadObjectError;
  if (dev->procs.find(id))
    (void)stopDevice(device, id);  // no pass may outlive the proc
  return dev->procs.erase(id);
}

}  // namespace vesko::platform
