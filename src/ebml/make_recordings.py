#!/usr/bin/python3
"""Writes recordings as the Linux phones' camera apps make them into a directory, each a third
of a second or less at 64x48, through GStreamer's own muxers:

  snapshot.webm   GNOME Snapshot up to 48: VP8 and Vorbis through webmmux
  megapixels.mkv  Megapixels 2: H.264 and Vorbis through matroskamux
  droidian.mkv    the Droidian and FuriOS cameras: MJPEG through matroskamux
  live.mkv        matroskamux as it writes while recording: a Segment and Clusters of unknown
                  size, no SeekHead, no Duration
  old.webm        snapshot.webm with its DateUTC moved to 2019-03-01 12:00:00 UTC (a recording
                  copied in from an old phone)

Usage: make_recordings.py OUT_DIR
Prints nothing and exits 0 when every file was made; exits 1 with the failing step otherwise.
"""

import os
import struct
import subprocess
import sys

VIDEO = "videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48,framerate=15/1"
AUDIO = "audiotestsrc num-buffers=3 samplesperbuffer=2205 ! audioconvert ! vorbisenc"
STEPS = {
    "snapshot.webm": "%s ! vp8enc ! webmmux name=m ! filesink location={out} %s ! m." % (VIDEO, AUDIO),
    "megapixels.mkv": "%s ! x264enc ! matroskamux name=m ! filesink location={out} %s ! m." % (VIDEO, AUDIO),
    "droidian.mkv": "%s ! jpegenc ! matroskamux ! filesink location={out}" % VIDEO,
    "live.mkv": "%s ! jpegenc ! matroskamux streamable=true ! filesink location={out}" % VIDEO,
}
# DateUTC's ID and the size byte of its 8 bytes of data.
DATE_UTC = b"\x44\x61\x88"
MILLENNIUM = 978307200  # 2001-01-01 00:00:00 UTC


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, pipeline in STEPS.items():
        cmd = "gst-launch-1.0 -q -e " + pipeline.format(out=os.path.join(out, name))
        r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("make_recordings: %s\n%s%s" % (cmd, r.stdout, r.stderr))
    data = bytearray(open(os.path.join(out, "snapshot.webm"), "rb").read())
    at = data.find(DATE_UTC, 0, 1024)
    if at < 0:
        sys.exit("make_recordings: no DateUTC in snapshot.webm")
    when = (1551441600 - MILLENNIUM) * 10**9
    data[at + 3:at + 11] = struct.pack(">q", when)
    open(os.path.join(out, "old.webm"), "wb").write(data)


if __name__ == "__main__":
    main()
