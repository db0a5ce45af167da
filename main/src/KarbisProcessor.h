#pragma once

// The service body that the process runner drives: reads the service's own options, starts the
// audio system and lists its devices, builds the player's brain over the storage folder, runs it
// until a stop signal arrives, and stops it.

#include <string>
#include <vector>

namespace KarbisProcessor {

// Options: "-t", "-testmode" or "--testmode" (test mode, no audio output), "-i2s" (I2S audio);
// any other argument prints "Invalid argument: " and ends the run. Returns when the service
// has ended: true when it started and stopped cleanly.
bool RunProcessor(bool daemon, const std::vector<std::string>& args);
// Records the signal number; safe inside a signal handler.
void RequestStopProcessor(int signal);
void PrintHelpToStdout();

}  // namespace KarbisProcessor
