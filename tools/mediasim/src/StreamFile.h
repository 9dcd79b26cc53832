// The device stream of a recorded-file download written to a file instead of
// a socket, so that tests can put recordings where other servers serve them.
#pragma once

#include <string>

#include "Config.h"
#include "FrameLog.h"

namespace mediasim {

// Writes the bytes a 0xF007 session of the fixed recorded stream sends after
// its register answer: the frames unpaced, then the end packets. The stream
// faults apply; the connection's faults do not (there is none). Frame log
// lines carry session 1. False with a reason in error; summary gets a line
// for stdout.
bool WriteStreamFile(const Config& config, FrameLog* log, std::string& summary, std::string& error);

}  // namespace mediasim
