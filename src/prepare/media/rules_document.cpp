// The built-in rules document "prepare-rules.v2.json".
//
// Every number the media rules use lives here; a tuning change is an edit of
// this text. Keys that begin with "$", "version", "output"."container",
// "names"."containers" and the format words inside "output"."video" describe
// the document and are not read.
#include "prepare/media/rules.h"

namespace ktl::prepare::rules {

// Parsed once by load() through parse_rules, so any key the reader requires must stay present and
// unrepeated. Each platform's "bitrates" keys are short sides in decimal digits, and a row is
// found only under exactly that side: YouTube's "1080" row gives 10000 kbps up to 30 fps and 12000
// above it, while a 1000-pixel short side has no row. "hard": {} leaves every hard rule absent or
// false. Kick's "maxVideoKbps" 8000 with "hardRateHeadroom" 0.9 gives a constant-rate aim of 7200
// kbps. "custom" must stay, since a platform missing from "platforms" falls back to it.
const std::string_view kDocumentText = R"json({
  "$comment": "Kestrelune media rules. Values live here, not in code.",
  "version": 2,
  "output": {
    "$comment": "The program's own output: H.264 High 8-bit 4:2:0 with AAC-LC stereo in MP4.",
    "container": "mp4",
    "video": {
      "codec": "h264",
      "profile": "High",
      "bitDepth": 8,
      "chroma": "4:2:0",
      "keyframeSeconds": 2,
      "$hardRateHeadroom": "Share of a hard maximum rate aimed at; the encoder's one-second rate wanders above its target.",
      "hardRateHeadroom": 0.9
    },
    "audio": {
      "codec": "aac",
      "profile": "LC",
      "sampleRate": 44100,
      "channels": 2,
      "kbps": 128
    },
    "imageClip": {
      "width": 1920,
      "height": 1080,
      "fps": 30,
      "frames": 30,
      "videoKbps": 2500
    },
    "image": {
      "keptFormats": ["png", "jpg", "jpeg"],
      "maximumBytes": 52428800,
      "jpegQuality": 2
    },
    "thumbnail": {
      "longSide": 480,
      "maximumBytes": 204800
    }
  },
  "pipeline": {
    "$comment": "The live pipeline copies the picture into FLV over RTMP with one video and one audio track.",
    "videoCodecs": ["h264"],
    "audioCodecs": ["aac"],
    "bitDepth": 8,
    "chroma": "4:2:0"
  },
  "ready": {
    "$comment": "What a file as it is must also meet to stream as it is.",
    "containers": ["mp4"],
    "audioCodecs": ["aac"],
    "audioProfiles": ["LC"],
    "audioSampleRates": [44100],
    "audioChannels": [2],
    "keyframeSlackSeconds": 0.1
  },
  "standardFps": [23.976, 24, 25, 29.97, 30, 50, 59.94, 60],
  "names": {
    "videoCodecs": {
      "h264": "H.264",
      "hevc": "HEVC",
      "prores": "ProRes",
      "vp9": "VP9",
      "vp8": "VP8",
      "av1": "AV1",
      "mpeg2video": "MPEG-2",
      "mpeg4": "MPEG-4",
      "mjpeg": "Motion JPEG",
      "dnxhd": "DNxHD",
      "wmv3": "WMV",
      "vc1": "VC-1",
      "theora": "Theora"
    },
    "audioCodecs": {
      "aac": "AAC",
      "mp3": "MP3",
      "opus": "Opus",
      "vorbis": "Vorbis",
      "flac": "FLAC",
      "alac": "ALAC",
      "ac3": "AC-3",
      "eac3": "E-AC-3",
      "pcm_s16le": "WAV",
      "pcm_s24le": "WAV",
      "pcm_s16be": "AIFF",
      "pcm_f32le": "WAV"
    },
    "containers": {
      "mp4": "MP4",
      "mov": "MOV",
      "matroska": "MKV",
      "webm": "WebM",
      "avi": "AVI",
      "mpegts": "MPEG-TS",
      "flv": "FLV",
      "asf": "WMV",
      "mxf": "MXF",
      "mpeg": "MPEG"
    }
  },
  "$platforms": "bitrates: kbps by short side, [up to 30 fps, above 30 fps]. hard: what the platform refuses.",
  "platforms": {
    "youtube": {
      "name": "YouTube",
      "maxHeight": 2160,
      "maxFps": 60,
      "bitrates": {
        "2160": [30000, 35000],
        "1440": [15000, 24000],
        "1080": [10000, 12000],
        "720": [6500, 9500],
        "480": [2500, 4000],
        "360": [1500, 2500]
      },
      "hard": {
        "audioCodecs": ["aac", "mp3"],
        "keyframeMaxSeconds": 4,
        "closedGop": true,
        "progressive": true,
        "standardColour": true
      }
    },
    "twitch": {
      "name": "Twitch",
      "maxHeight": 1080,
      "maxFps": 60,
      "bitrates": {
        "1080": [6000, 6000],
        "720": [4500, 6000],
        "480": [2500, 3000],
        "360": [1500, 2000]
      },
      "hard": {}
    },
    "facebook": {
      "name": "Facebook",
      "maxHeight": 1080,
      "maxFps": 60,
      "bitrates": {
        "1080": [6000, 9000],
        "720": [4000, 6000],
        "480": [2500, 3500],
        "360": [1500, 2000]
      },
      "hard": {
        "keyframeMaxSeconds": 4,
        "audioMaxKbps": 256
      }
    },
    "instagram": {
      "name": "Instagram",
      "maxHeight": 1080,
      "maxFps": 30,
      "bitrates": {
        "1080": [6000, 6000],
        "720": [3500, 3500],
        "480": [2500, 2500],
        "360": [1500, 1500]
      },
      "hard": {}
    },
    "kick": {
      "$comment": "Kick also asks for a constant rate, which the output always has.",
      "name": "Kick",
      "maxHeight": 1080,
      "maxFps": 60,
      "bitrates": {
        "1080": [6000, 8000],
        "720": [4500, 6000],
        "480": [2500, 3000],
        "360": [1500, 2000]
      },
      "hard": {
        "maxVideoKbps": 8000,
        "audioMaxSampleRate": 48000,
        "audioChannels": [2]
      }
    },
    "rumble": {
      "name": "Rumble",
      "maxHeight": 1080,
      "maxFps": 60,
      "bitrates": {
        "1080": [6000, 8000],
        "720": [4500, 6000],
        "480": [2500, 3000],
        "360": [1500, 2000]
      },
      "hard": {}
    },
    "mixcloud": {
      "name": "Mixcloud",
      "maxHeight": 1080,
      "maxFps": 30,
      "bitrates": {
        "1080": [4500, 4500],
        "720": [3000, 3000],
        "480": [2000, 2000],
        "360": [1500, 1500]
      },
      "hard": {}
    },
    "custom": {
      "$comment": "Any other platform: YouTube's rates, no hard rules.",
      "name": "your platform",
      "maxHeight": 2160,
      "maxFps": 60,
      "bitrates": {
        "2160": [30000, 35000],
        "1440": [15000, 24000],
        "1080": [10000, 12000],
        "720": [6500, 9500],
        "480": [2500, 4000],
        "360": [1500, 2500]
      },
      "hard": {}
    }
  },
  "bitrateTooHighFactor": 1.5,
  "uploadFit": {
    "$comment": "The first fit offered when a file is too large for an upload limit.",
    "height": 720,
    "frameRate": 30,
    "videoKbps": 5000
  },
  "speeds": {
    "$comment": "Rough throughput for time estimates; estimates double them for slower processors.",
    "encodePixelsPerSecond": 600000000,
    "toneMapPixelsPerSecond": 150000000,
    "copyBytesPerSecond": 400000000,
    "fixedSeconds": 1
  },
  "extensions": {
    "video": ["mp4", "m4v", "mov", "mkv", "webm", "avi", "mts", "m2ts", "ts", "mpg", "mpeg", "wmv", "flv", "3gp", "mxf"],
    "image": ["png", "jpg", "jpeg", "heic", "heif", "webp", "gif", "bmp", "tif", "tiff"],
    "audio": ["mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "aif", "aiff", "caf", "alac", "wma"]
  }
})json";

}  // namespace ktl::prepare::rules
