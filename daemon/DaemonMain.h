// Public header of krdaemon.
// The daemon's entry point, called by its main().
#pragma once

namespace kr::daemon {

// The daemon's entry point: argv[1] is the configuration file. -2 (no log line) unless the file
// declares version 1; 1 when the server cannot listen; otherwise it runs until the process ends.
int wWinMain(int argc, char** argv);

}  // namespace kr::daemon
