// Pictures read back through ImageMagick, independently of the host's own encoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hosttest {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// "W H" as identify reads the file; empty when it cannot.
inline std::string Identify(const std::string& path) {
    return RunCommand("identify -format '%w %h' '" + path + "' 2>/dev/null");
}

// The file decoded by ImageMagick into 8-bit RGB; width 0 when it cannot.
inline Picture Decode(const std::string& path) {
    Picture pic;
    const std::string ppm = RunCommand("convert '" + path + "' -depth 8 ppm:- 2>/dev/null");
    int w = 0;
    int h = 0;
    int max = 0;
    int used = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255) return pic;
    const size_t start = size_t(used) + 1;  // one white-space byte after the maximum
    if (ppm.size() < start + size_t(w) * size_t(h) * 3) return pic;
    pic.width = w;
    pic.height = h;
    pic.pixels.resize(size_t(w) * size_t(h));
    for (size_t i = 0; i < pic.pixels.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + start + i * 3);
        pic.pixels[i] = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
    }
    return pic;
}

// Pixels in [x0, x1) x [y0, y1) whose green is below 128 (text on white).
inline int DarkIn(const Picture& pic, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1 && y < pic.height; ++y) {
        for (int x = x0; x < x1 && x < pic.width; ++x) n += ((pic.at(x, y) >> 8) & 0xFF) < 128 ? 1 : 0;
    }
    return n;
}

}  // namespace hosttest
