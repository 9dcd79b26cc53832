// What ffprobe reads in a video file, for tests that check files with a tool
// nobody here wrote.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

// The video frames ffprobe decodes in a file's first H.264 stream; -1 when
// it cannot read the file or finds no H.264 stream.
inline int ProbeH264Frames(const std::string& path) {
    FILE* probe = popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=codec_name,nb_read_frames -of csv=p=0 '" + path + "' 2>/dev/null").c_str(), "r");
    if (probe == nullptr) {
        return -1;
    }
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, probe) != nullptr;
    const int rc = pclose(probe);
    int frames = -1;
    if (!read || rc != 0 || std::sscanf(line, "h264,%d", &frames) != 1) {
        return -1;
    }
    return frames;
}

}  // namespace testsupport
