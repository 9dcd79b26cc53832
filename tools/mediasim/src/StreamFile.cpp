/*
 * Writes a device stream to a file by driving a DeviceStream built from the configured stream
 * settings and faults, and appending each chunk to the file. Each Produce call yields up to 1 MiB,
 * and the loop runs until the stream reports it is finished. If a write, the close or the stream
 * itself fails, the partial file is removed and the function returns false with the reason.
 * Otherwise the summary line reports bytes, packets, frames and the stream's own description.
 */
#include "StreamFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "DeviceStream.h"

namespace mediasim {

bool WriteStreamFile(const Config& config, FrameLog* log, std::string& summary, std::string& error) {
    StreamConfig stream = config.stream;
    // Unset, the format is that of the library's downloads.
    if (stream.format.empty()) {
        stream.format = kDefaultStreamFormat;
    }
    if (stream.format == kNoStreamFormat) {
        error = "--write-stream needs a stream format, not none";
        return false;
    }
    // Pacing shapes only when bytes leave, never which.
    stream.speed = 0;
    std::unique_ptr<DeviceStream> device = DeviceStream::Create(stream, config.faults, true, 1, log, error);
    if (!device) {
        return false;
    }
    FILE* file = std::fopen(config.writeStream.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create " + config.writeStream + ": " + std::strerror(errno);
        return false;
    }
    const auto start = DeviceStream::Clock::now();
    device->Start(start);
    std::vector<uint8_t> out;
    std::deque<int64_t> cuts;  // where split writes would end: no matter in a file
    int64_t written = 0;
    std::string failed;
    while (failed.empty() && !device->Finished()) {
        out.clear();
        cuts.clear();
        // written, the total already emitted, is passed in before it is advanced below; cuts is
        // cleared each round and never read.
        device->Produce(start, size_t(1) << 20, out, written, cuts);
        if (std::fwrite(out.data(), 1, out.size(), file) != out.size()) {
            failed = std::strerror(errno);
        }
        written += int64_t(out.size());
        // A write error takes precedence over a stream failure, and either one ends the loop after
        // this round.
        if (failed.empty() && !device->failure().empty()) {
            failed = device->failure();
        }
    }
    // fclose runs even after a failure so the handle is released; its error is reported only if
    // nothing failed earlier.
    if (std::fclose(file) != 0 && failed.empty()) {
        failed = std::strerror(errno);
    }
    if (!failed.empty()) {
        error = "cannot write " + config.writeStream + ": " + failed;
        // The partial file is deleted so that no truncated stream is left where tests would pick
        // it up.
        std::remove(config.writeStream.c_str());
        return false;
    }
    summary = "wrote " + config.writeStream + " bytes=" + std::to_string(written) +
              " packets=" + std::to_string(device->packets()) + " frames_sent=" + std::to_string(device->frames()) +
              " " + device->Describe();
    return true;
}

}  // namespace mediasim
