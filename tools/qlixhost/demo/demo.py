#!/usr/bin/env python3
"""The demo: the media server simulator with four vehicles and a day of their
recordings, and the script host running the video control against it the way
a monitoring page would.

Run by scripts/demo after the build; see --help. Writes into the output
folder: screenshots of the video area (live and playback), a local recording
(AVI), a captured picture of one window and of the whole area (BMP), a
downloaded recording in two files (its connection breaks once), the event
log, the script that was run and the simulator's log and frame log; prints a
summary at the end.
"""
import argparse
import collections
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import time

VEHICLES = [1, 2, 3, 4]
CHANNEL = 1
HOST_SIZE = (1280, 720)
LOGINED = 0x10000C
DAY = 1717200000  # 2024-06-01 00:00:00 UTC: the day the simulator's recordings are of
PLAYBACK_START = DAY + 36000  # 10:00
DOWNLOAD_START = DAY + 43200  # 12:00, two minutes of it
DOWNLOAD_SECONDS = 120
DOWNLOAD_BREAK_BYTES = 6000000
TALK_VEHICLE = 2
TALK_SECONDS = 5
MICROPHONE_HZ = 1000


def audio_frames(path, seconds=4):
    """A 440 Hz tone as device audio frames: G.711 A-law, 40 ms a frame,
    behind the 4-byte frame header (00 01, word count, frame counter)."""
    samples = 8000 * seconds
    pcm = [int(6000 * math.sin(2 * math.pi * 440 * n / 8000)) for n in range(samples)]
    with open(path, "wb") as out:
        for counter, start in enumerate(range(0, samples, 320)):
            block = bytes(alaw(s) for s in pcm[start:start + 320])
            out.write(bytes([0, 1, len(block) // 2, counter & 0xFF]) + block)
    return 4 + 320


def alaw(sample):
    """G.711 A-law of one 16-bit sample."""
    sign = 0x80 if sample >= 0 else 0
    if sample < 0:
        sample = -sample - 1
    sample = min(sample >> 3, 0xFFF)
    if sample < 32:
        code = sample >> 1
    else:
        exponent = sample.bit_length() - 5
        code = (exponent << 4) | ((sample >> exponent) & 0x0F)
    return (code | sign) ^ 0x55


def microphone(path, seconds=60):
    """The demo's microphone: a 1 kHz tone, 8 kHz 16-bit mono raw samples."""
    with open(path, "wb") as f:
        f.write(b"".join(int(8000 * math.sin(2 * math.pi * MICROPHONE_HZ * n / 8000)).to_bytes(2, "little", signed=True)
                         for n in range(8000 * seconds)))


def sim_config(out, audio, frame_bytes):
    return {
        "listen": "127.0.0.1:0",
        "verbose": True,
        "stats": os.path.join(out, "mediasim-stats.json"),
        "frame_log": os.path.join(out, "mediasim-frames.jsonl"),
        # What a vehicle hears in a talk goes here; it talks back with a
        # 500 Hz tone in the talk codec of the default settings (G.726).
        "talk_dir": os.path.join(out, "heard"),
        "stream": {"format": "s20150608", "size": "704x576", "fps": 25,
                   "audio": {"file": audio, "frame_bytes": frame_bytes, "codec": 6, "per_second": 25},
                   "talk_audio": {"codec": "g726", "tone_hz": 500}},
        # Each vehicle's camera looks a little different: its own picture size.
        # The first download breaks once part-way, so that it continues into
        # its next file.
        "rules": [
            {"match": {"kind": "media", "param": {"VEHICLEID": 2}}, "stream": {"size": "352x288"}},
            {"match": {"kind": "media", "param": {"VEHICLEID": 3}}, "stream": {"size": "640x360"}},
            {"match": {"kind": "media", "param": {"VEHICLEID": 4}}, "stream": {"size": "480x272"}},
            {"match": {"kind": "media", "param": {"VIDEOTYPE": 2}}, "times": 1,
             "faults": {"close_after_bytes": DOWNLOAD_BREAK_BYTES}},
        ],
    }


def time_bar(channel, start, end):
    """The "TIMEBAR" text of one channel's segment, as a time-bar search gives it."""
    return json.dumps({"TIMESEGLIST": [{"CHANNEL": channel, "STARTTIME": start, "ENDTIME": end}]},
                      separators=(",", ":"))


class Script:
    """The JSON lines the host runs, with their ids."""

    def __init__(self):
        self.lines = []
        self.next_id = 1

    def add(self, **body):
        line = {"id": self.next_id}
        line.update(body)
        self.lines.append(json.dumps(line, separators=(",", ":")))
        self.next_id += 1

    def call(self, name, *args):
        self.add(call=name, args=list(args))

    def host(self, name, *args):
        self.add(host=name, args=list(args))


def vehicle(v, **more):
    par = {"VEHICLEID": v, "CHANNEL": CHANNEL, "PLATECOLOR": 1, "VEHICLELICENSE": "DEMO-%d" % v}
    par.update(more)
    return json.dumps(par, separators=(",", ":"))


def build_script(out, port, seconds, talk):
    """Log in, 4-window layout, four live streams, sound on the selected
    window, ten seconds of local recording, captures, record searches, stop;
    then playback of a recording with pause and 4x, and a download."""
    s = Script()
    shots = []

    def shot():
        name = os.path.join(out, "screenshot-%02d.png" % (len(shots) + 1))
        shots.append(name)
        s.host("screenshot", name)

    s.call("WindowSet", json.dumps({"PARAM": {"WINNAME": "PREVIEW", "VIDEOWINDOW": 4}}))
    for v in VEHICLES:
        s.call("StartLiveTask", v, "127.0.0.1", port, vehicle(v, DATATYPE=0))
    s.host("wait", "0x%X" % LOGINED, 20000)
    s.host("sleep", 2000)
    shot()
    # The first window (top left of the 2 x 2 grid) is selected; sound follows it.
    s.host("click", HOST_SIZE[0] // 4, HOST_SIZE[1] // 4)
    s.call("OpenSound")
    s.call("SetSoundVolume", 60)
    record_seconds = max(2, min(10, seconds // 3))
    s.call("ScreenControl", 1, 0x100013,
           vehicle(1, STATE=1, SAVETO=os.path.join(out, "recording-vehicle1.avi")))
    for _ in range(record_seconds // 2):
        s.host("sleep", 2000)
        shot()
    s.host("sleep", 1000 * (record_seconds % 2))
    s.call("ScreenControl", 1, 0x100013, vehicle(1, STATE=2))
    s.call("ScreenControl", 2, 0x10000E,
           vehicle(2, SAVETO=os.path.join(out, "capture-vehicle2.bmp"), DISPLAY="DEMO-2 channel 1"))
    s.call("ScreenControl", 0, 0x10000E,
           json.dumps({"CAPWAY": 3, "SAVETO": os.path.join(out, "capture-area.bmp"),
                       "DISPLAY": "qlix demo\nfour vehicles, channel 1"}))
    s.call("SearchCalendar", 20, "127.0.0.1", port,
           vehicle(1, RECORDTYPE=3, SEARCHMODE=3, YEAR=2024, MONTH=6))
    s.host("wait", "0x200004", 10000)
    s.call("SearchTimeBar", 21, "127.0.0.1", port,
           vehicle(1, CHANNEL=3, RECORDTYPE=3, STARTTIME=DAY, ENDTIME=DAY + 86399))
    s.host("wait", "0x200006", 10000)
    rest = max(0, seconds - 4 - record_seconds)
    for _ in range(rest // 3):
        s.host("sleep", 3000)
        shot()
    s.call("CloseSound")
    for v in VEHICLES:
        s.call("StopMediaTask", v)
    s.host("sleep", 1000)
    shot()

    # Recorded video: ten seconds of playback with a pause and 4x, then a
    # two-minute download whose first connection breaks.
    bar = time_bar(CHANNEL, PLAYBACK_START, PLAYBACK_START + 3599)
    s.call("StartFilePlay", 30, "127.0.0.1", port, vehicle(1, STARTTIME=PLAYBACK_START, TIMEBAR=bar))
    s.host("wait", "0x10000B", 15000)
    s.host("sleep", 3000)
    shot()
    s.call("PlayControl", 30, json.dumps({"CTRLFLAG": 1}))
    s.host("sleep", 2000)
    shot()
    s.call("PlayControl", 30, json.dumps({"CTRLFLAG": 0}))
    s.host("sleep", 2000)
    s.call("PlayControl", 30, json.dumps({"CTRLFLAG": 3, "PLAYSPEED": 3}))
    s.host("sleep", 3000)
    shot()
    s.call("StopMediaTask", 30)
    bar = time_bar(CHANNEL, DOWNLOAD_START, DOWNLOAD_START + 3599)
    s.call("DownloadFile", 31, "127.0.0.1", port,
           vehicle(1, STARTTIME=DOWNLOAD_START, ENDTIME=DOWNLOAD_START + DOWNLOAD_SECONDS - 1, TIMEBAR=bar,
                   SAVETO=os.path.join(out, "download.avi")))
    s.host("wait", "0x10000A", 90000, '"STATE":1')

    if not talk:
        s.host("quit")
        return s, shots
    # Talk with one vehicle: the microphone's tone goes to it, its tone comes
    # back, and both sides are recorded.
    s.call("StartLiveTask", 40, "127.0.0.1", port,
           vehicle(TALK_VEHICLE, DATATYPE=2, SAVETO=os.path.join(out, "talk-vehicle%d.wav" % TALK_VEHICLE)))
    s.host("wait", "0x%X" % LOGINED, 15000, '"MSGTYPE":%d' % (0xF002 + 0x200000))
    s.host("sleep", 1000 * TALK_SECONDS)
    s.call("StopMediaTask", 40)
    s.host("quit")
    return s, shots


def start_sim(binary, config, log):
    sim = subprocess.Popen([binary, "--config", config], stdout=subprocess.PIPE, stderr=log, text=True)
    first = sim.stdout.readline().strip()
    if not first.startswith("listening "):
        sim.kill()
        raise SystemExit("demo: the simulator did not start: %r" % first)
    port = int(first.rsplit(":", 1)[1])
    return sim, port


def check_avi(path):
    if not os.path.exists(path):
        return "missing"
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                        "-of", "json", path], capture_output=True, text=True)
    if r.returncode != 0 or r.stderr.strip():
        return "ffprobe: " + (r.stderr.strip() or "failed")
    streams = json.loads(r.stdout).get("streams", [])
    if not streams:
        return "no video stream"
    v = streams[0]
    return "ok: %s %sx%s, %s frames" % (v.get("codec_name"), v.get("width"), v.get("height"),
                                        v.get("nb_read_frames"))


def video_frames(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip().isdigit() else 0


def check_download(out):
    """The two files of the broken download hold its two minutes: every
    second of the range, repeated by at most one key-frame interval."""
    first = video_frames(os.path.join(out, "download.avi"))
    second = video_frames(os.path.join(out, "download(1).avi"))
    want = DOWNLOAD_SECONDS * 25
    total = first + second
    if not first or not second:
        return "missing: %d + %d frames" % (first, second)
    if total < want or total > want + 25:
        return "%d + %d frames, %d expected (up to 25 more)" % (first, second, want)
    return "ok: %d + %d frames for %d s" % (first, second, DOWNLOAD_SECONDS)


def heard_by_vehicle(out):
    """The talk as the simulator decoded it: sound, and the microphone's tone."""
    heard = os.path.join(out, "heard")
    files = sorted(os.listdir(heard)) if os.path.isdir(heard) else []
    if not files:
        return "missing: nothing heard"
    return sound_of(os.path.join(heard, files[-1]), MICROPHONE_HZ)


def sound_of(path, hz=None):
    """How loud a WAV file is (sox), and its rough frequency."""
    if not os.path.exists(path):
        return "missing"
    st = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    values = dict((k.strip(), v.strip()) for k, v in (l.split(":", 1) for l in st.splitlines() if ":" in l))
    rms = float(values.get("RMS     amplitude", "0"))
    freq = float(values.get("Rough   frequency", "0"))
    length = values.get("Length (seconds)", "?")
    if rms < 0.01:
        return "silent: %s s, RMS %.4f" % (length, rms)
    if hz is not None and abs(freq - hz) > hz * 0.05:
        return "%s s at %.0f Hz, %d expected" % (length, freq, hz)
    return "ok: %s s, RMS %.3f, %.0f Hz" % (length, rms, freq)


def check_picture(path):
    if not os.path.exists(path):
        return "missing"
    r = subprocess.run(["identify", "-format", "%m %wx%h", path], capture_output=True, text=True)
    if r.returncode != 0:
        return "identify: " + r.stderr.strip()
    return "ok: " + r.stdout.strip()


def speaker_wav(raw, wav):
    """The sound that reached the speaker as a WAV file, and how loud it was."""
    if not os.path.exists(raw):
        return "missing"
    r = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", raw, wav],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "sox: " + r.stderr.strip()
    os.remove(raw)
    st = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True).stderr
    values = dict((k.strip(), v.strip()) for k, v in (l.split(":", 1) for l in st.splitlines() if ":" in l))
    rms = float(values.get("RMS     amplitude", "0"))
    length = values.get("Length (seconds)", "?")
    if rms < 0.01:
        return "silent: %s s, RMS %.4f" % (length, rms)
    return "ok: %s s, RMS %.3f" % (length, rms)


RECORDING_DISK_MIB = 16
OLD_DAY_MIB = 11  # each disk starts with an old day of this size: 70 % used
LIVE_DISKS = {"D": "2015-06-01", "E": "2015-06-02"}


def private_sdk(build, out, disks):
    """A copy of the SDK with its settings beside it (the host finds it first
    through LD_LIBRARY_PATH): live recording on, onto disks D and E, each
    filled to 80 % at most."""
    sdk = os.path.join(out, "sdk")
    os.makedirs(sdk)
    shutil.copy(os.path.join(build, "lib", "libqlix3.so"), sdk)
    with open(os.path.join(sdk, "ocxsetting.ini"), "w") as f:
        f.write("[resource]\nliveRecoder=1\nliverDisk=D80E80\n\n[drives]\n")
        for letter, folder in disks.items():
            f.write("%s=%s\n" % (letter, folder))
    return sdk


def tmpfs_possible():
    try:
        return subprocess.run(["unshare", "-Urm", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def on_small_disks(cmd, disks, kept):
    """The host in a mount namespace of its own, where each recording disk is
    a tmpfs of RECORDING_DISK_MIB that starts with an old day of recordings;
    what the disks hold at the end is copied to kept/<letter>."""
    script = ["set -e"]
    for letter, folder in disks.items():
        old = "%s/qlix_video/OLD-%s/%s/record" % (folder, letter, LIVE_DISKS[letter])
        script += ["mount -t tmpfs -o size=%dm tmpfs '%s'" % (RECORDING_DISK_MIB, folder),
                   "mkdir -p '%s'" % old,
                   "head -c %dM /dev/zero > '%s/01-old.avi'" % (OLD_DAY_MIB, old)]
    script += ["set +e", '"$@"', "rc=$?"]
    for letter, folder in disks.items():
        script.append("cp -a '%s' '%s'" % (folder, os.path.join(kept, letter)))
    script.append("exit $rc")
    return ["unshare", "-Urm", "sh", "-c", "\n".join(script), "sh"] + cmd


def check_live_recordings(kept, small):
    """Every recording of today is a finished AVI file FFmpeg reads."""
    today = time.strftime("%Y-%m-%d")
    found, bad, tmp, per_disk = 0, [], 0, {}
    for letter in sorted(LIVE_DISKS):
        for root, _, names in os.walk(os.path.join(kept, letter)):
            for name in names:
                path = os.path.join(root, name)
                if name.endswith(".tmp"):
                    tmp += 1
                elif "/%s/" % today in path:
                    found += 1
                    per_disk[letter] = per_disk.get(letter, 0) + 1
                    state = check_avi(path)
                    if not state.startswith("ok"):
                        bad.append("%s: %s" % (path, state))
    if not found:
        return "missing: no recording of today"
    if bad or tmp:
        return "%d bad, %d left as .tmp: %s" % (len(bad), tmp, "; ".join(bad[:3]))
    gone = [l for l, day in LIVE_DISKS.items()
            if not os.path.exists(os.path.join(kept, l, "qlix_video", "OLD-%s" % l, day))]
    if small and (len(per_disk) < len(LIVE_DISKS) or not gone):
        # The disks start 70 % full: a few seconds of the four streams fill
        # both to their 80 % and make the oldest day go.
        return "the recordings did not move on and make room: %s, old days deleted: %s" % (per_disk, gone)
    return "ok: %d files (%s)%s%s" % (
        found, ", ".join("%s %d" % (l, n) for l, n in sorted(per_disk.items())),
        "; old days deleted: " + ", ".join(sorted(gone)) if gone else "",
        "" if small else "; plain folders, no disk of a fixed size here")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build folder (bin/mediasim, bin/qlixhost)")
    ap.add_argument("--out", required=True, help="output folder (emptied first)")
    ap.add_argument("--seconds", type=int, default=30, help="how long the live video runs (default 30)")
    ap.add_argument("--window", action="store_true", help="show the host window on the display")
    args = ap.parse_args()
    if args.seconds < 6:
        ap.error("--seconds takes 6 or more")

    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "heard"))
    audio = os.path.join(out, "tone-g711a.bin")
    frame_bytes = audio_frames(audio)
    config = os.path.join(out, "mediasim.json")
    with open(config, "w") as f:
        json.dump(sim_config(out, audio, frame_bytes), f, indent=1)

    sim_log = open(os.path.join(out, "mediasim.log"), "w")
    sim, port = start_sim(os.path.join(args.build, "bin", "mediasim"), config, sim_log)
    print("demo: simulator on 127.0.0.1:%d" % port, flush=True)
    try:
        # With --window the real microphone may be missing: no talk then.
        script, shots = build_script(out, port, args.seconds, talk=not args.window)
        script_path = os.path.join(out, "script.jsonl")
        with open(script_path, "w") as f:
            f.write("\n".join(script.lines) + "\n")
        host_cmd = [os.path.join(args.build, "bin", "qlixhost"), "--size", "%dx%d" % HOST_SIZE,
                    "--script", script_path]
        if args.window:
            host_cmd.append("--window")
        # Live video is recorded onto two small disks (tmpfs where a mount
        # namespace can be had; not with --window, which needs the display).
        disks = {l: os.path.join(out, "disks", l) for l in LIVE_DISKS}
        for folder in disks.values():
            os.makedirs(folder)
        small = not args.window and tmpfs_possible()
        if small:
            kept = os.path.join(out, "live-recordings")
            os.makedirs(kept)
            host_cmd = on_small_disks(host_cmd, disks, kept)
        else:
            kept = os.path.join(out, "disks")
        sdk = private_sdk(args.build, out, disks)
        events_path = os.path.join(out, "events.jsonl")
        started = time.time()
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = sdk + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
        speaker = os.path.join(out, "speaker.raw")
        if not args.window:
            # Headless: what the speaker plays goes to a file (8 kHz, 16-bit, mono).
            # The microphone is a file too: a 1 kHz tone for the talk.
            mic = os.path.join(out, "microphone.raw")
            microphone(mic)
            env.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=speaker, SDL_DISKAUDIOFILEIN=mic)
        with open(events_path, "w") as events, open(os.path.join(out, "qlixhost.log"), "w") as err:
            host = subprocess.run(host_cmd, stdout=events, stderr=err, env=env, timeout=args.seconds + 240)
        took = time.time() - started
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=20)
        except subprocess.TimeoutExpired:
            sim.kill()
        # What the simulator printed after its first line.
        with open(os.path.join(out, "mediasim.log"), "a") as f:
            f.write(sim.stdout.read())
        sim_log.close()

    lines = [json.loads(l) for l in open(events_path) if l.strip()]
    events = [l for l in lines if l.get("event") == "IntDataNotify"]
    errors = [l for l in lines if "error" in l]
    failed = [l for l in lines if isinstance(l.get("result"), int) and l.get("result") not in (0, None)]
    kinds = collections.Counter("0x%X" % (e["args"][0] & 0xFFFFFFFF) for e in events)
    files = {
        "recording (AVI)": check_avi(os.path.join(out, "recording-vehicle1.avi")),
        "window capture (BMP)": check_picture(os.path.join(out, "capture-vehicle2.bmp")),
        "area capture (BMP)": check_picture(os.path.join(out, "capture-area.bmp")),
    }
    files["live recordings (AVI)"] = check_live_recordings(kept, small)
    files["download (AVI)"] = check_avi(os.path.join(out, "download.avi"))
    files["download, restarted (AVI)"] = check_avi(os.path.join(out, "download(1).avi"))
    files["download, frames"] = check_download(out)
    if not args.window:
        files["talk, heard by the vehicle"] = heard_by_vehicle(out)
        files["talk, vehicle (WAV)"] = sound_of(os.path.join(out, "talk-vehicle%dd.wav" % TALK_VEHICLE), 500)
        files["talk, microphone (WAV)"] = sound_of(os.path.join(out, "talk-vehicle%dp.wav" % TALK_VEHICLE),
                                                   MICROPHONE_HZ)
    for name in shots:
        files[os.path.basename(name)] = check_picture(name)
    if not args.window:
        files["speaker (WAV)"] = speaker_wav(speaker, os.path.join(out, "speaker.wav"))

    print("demo: qlixhost ran %.1f s, exit %d; %d script lines, %d events %s" %
          (took, host.returncode, len(script.lines), len(events), json.dumps(dict(kinds), sort_keys=True)))
    for e in errors:
        print("demo: error line: %s" % json.dumps(e))
    for f in failed:
        print("demo: call %s answered 0x%X" % (f["id"], f["result"] & 0xFFFFFFFF))
    for name, state in files.items():
        print("demo: %-22s %s" % (name, state))
    print("demo: everything is in %s (events.jsonl, script.jsonl, mediasim.log)" % out)
    bad = host.returncode != 0 or errors or any(not s.startswith("ok") for s in files.values())
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
