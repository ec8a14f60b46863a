"""Reading the PCM frame stream of a capture: frames and end markers."""
import struct


def frames_of(data):
    """The stream split into (tag, payload) frames and (marker, None) end markers."""
    out, i = [], 0
    while i < len(data):
        tag = data[i:i + 1]
        if tag in (b"M", b"T"):
            out.append((tag, None))
            i += 1
            continue
        (n,) = struct.unpack("<I", data[i + 1:i + 5])
        out.append((tag, data[i + 5:i + 5 + n]))
        i += 5 + n
    return out


def demux(data):
    """The microphone and system tracks of a stream, and its end markers with
    their byte offsets."""
    tracks, markers, offset = {b"m": bytearray(), b"t": bytearray()}, [], 0
    for tag, payload in frames_of(data):
        if payload is None:
            markers.append((tag, offset))
            offset += 1
        else:
            tracks[tag] += payload
            offset += 5 + len(payload)
    return bytes(tracks[b"m"]), bytes(tracks[b"t"]), markers
